// The local web server: cpp-httplib on the loopback interface (127.0.0.1) only, handing every
// request, whatever its method, first to the request guard (request_guard.h) and the access
// check (access.h), both on the headers alone, and then to the route table (router.h).
// Limits keep one client from holding the others up: bodies of at most 1 MiB with a length,
// the whole request read within 10 s, one request per connection, a thread per open connection
// up to 2,000 of them, and a listening backlog of 1,024. Serving is set up in two steps, as
// start-up needs them: the object is made early, and ListenAndServe binds the port and serves at
// the end of start-up.
//
// Threading: ListenAndServe runs on the caller's thread for as long as the server serves; the
// server answers each connection on a thread of its pool. Port may be read from any thread.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "base/status.h"

namespace brinmoor::web {

class WebServer {
 public:
  // A server for port `port` (decimal text; "0" takes any free port) that does not listen yet,
  // letting in the holders of `secret` (kept in `tokenFile`, which the sign-in form names).
  // Builds the route table if that has not been done.
  WebServer(std::string port, std::string secret, std::string tokenFile);
  ~WebServer();
  WebServer(const WebServer&) = delete;
  WebServer& operator=(const WebServer&) = delete;

  // Binds 127.0.0.1 at the port and serves; returns only when serving ends. Fails with
  // "listen tcp 127.0.0.1:<port>: bind: <reason>" when the port cannot be had (for instance
  // when it is taken), and with a text naming the failure when serving ends on its own.
  // `listening` (may be empty) runs on the caller's thread once the port takes connections and
  // before the first is served; it must return soon.
  Status ListenAndServe(const std::function<void()>& listening = {});

  // The port bound; 0 before ListenAndServe has bound it.
  int Port() const { return boundPort_.load(); }

 private:
  struct Server;

  std::string port_;
  std::unique_ptr<Server> server_;
  std::atomic<int> boundPort_{0};
};

}  // namespace brinmoor::web
