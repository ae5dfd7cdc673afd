// Servers on 127.0.0.1 for the client's tests: beside the httplib server with the test's own
// routes (support/loopback_server.h), raw socket servers that answer every connection with
// fixed bytes (for answers that are not HTTP at all).
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "brinmoorclient/client.h"
#include "support/loopback_server.h"

namespace brinmoor::testing {

// A request as a raw server read it: the head as sent and the body by its Content-Length.
struct RawRequest {
  std::string method;
  std::string target;
  std::string head;  // request line and header lines, as sent
  std::string body;

  // The value of header `name` (matched without regard to case), or "".
  std::string Header(const std::string& name) const;
};

// Accepts connections on 127.0.0.1 and serves one request on each: `answer` gives the raw
// bytes sent back (status line, headers, body, or anything else). With `keepOpen` the
// connection is held open after the answer until the server goes; otherwise it is closed.
class RawServer {
 public:
  using Answer = std::function<std::string(const RawRequest&)>;
  explicit RawServer(Answer answer, bool keepOpen = false);
  ~RawServer();

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // The requests served so far.
  std::vector<RawRequest> Requests();

 private:
  void run();

  Answer answer_;
  bool keepOpen_;
  int listenFd_ = -1;
  int port_ = 0;
  int wake_[2] = {-1, -1};
  std::mutex mu_;
  std::vector<RawRequest> requests_;  // Guarded by mu_.
  std::thread thread_;
};

// Answers each first request on a connection with `answer` and keeps the connection for more,
// but resets a connection, unanswered, when a second request arrives on it: a server that
// closes a kept connection for idleness just as the client sends over it again.
class DroppingServer {
 public:
  using Answer = std::function<std::string(const RawRequest&)>;
  explicit DroppingServer(Answer answer);
  ~DroppingServer();

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // The requests answered so far, and those dropped with their connection.
  std::vector<RawRequest> Answered();
  std::vector<RawRequest> Dropped();

 private:
  void run();

  Answer answer_;
  int listenFd_ = -1;
  int port_ = 0;
  int wake_[2] = {-1, -1};
  std::mutex mu_;
  std::vector<RawRequest> answered_;  // Guarded by mu_.
  std::vector<RawRequest> dropped_;   // Guarded by mu_.
  std::thread thread_;
};

// A socket that listens but never accepts: connections complete and then wait forever.
class SilentServer {
 public:
  SilentServer();
  ~SilentServer();
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A socket that listens but never accepts, with its queue of waiting connections filled, so a
// new connection is never completed: a server too busy to take one more.
class FullServer {
 public:
  FullServer();
  ~FullServer();
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // False when the queue could not be seen to fill.
  bool full() const { return full_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  bool full_ = false;
  std::vector<int> waiting_;
};

// A client of the server at `url` over a fresh HTTP client with the given time-out (0: none).
std::shared_ptr<brinmoorclient::Client> ClientFor(
    const std::string& url, const std::string& user = "u", const std::string& pass = "p",
    std::chrono::milliseconds timeout = std::chrono::milliseconds(0));

}  // namespace brinmoor::testing
