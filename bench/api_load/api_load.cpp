// bench_api_load: the figures of bench/api. Stores a number of profiles through the program's
// web interface, starts the program again and times it from its start until it answers, then
// loads the status endpoint from several clients at once and counts the answers per second.
//
// Usage: bench_api_load PROGRAM WORKDIR SERVER_URL USER PASSWORD_FILE PROFILES THREADS SECONDS
// WORKDIR gets the program's home and settings and the local folders l0, l1, ...; the server's
// folders r0, r1, ... must exist. Prints "startup_<n>_profiles_s=X status_rps=Y".
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "support/program.h"
#include "support/socket.h"

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void die(const std::string& why) {
  std::cerr << "bench_api_load: " << why << "\n";
  std::exit(1);
}

// One keep-alive connection to the program; reconnects when the server closes it.
class Connection {
 public:
  Connection(int port, std::string token) : port_(port), token_(std::move(token)) {}
  ~Connection() { disconnect(); }

  // Sends one request and returns the status code of the answer (0 on failure); the body goes
  // to `body`.
  int Request(const std::string& method, const std::string& target, const std::string& payload,
              std::string* body = nullptr) {
    // A kept-alive connection may have been closed since the last answer, which shows only when a
    // send or a read fails. The second pass then connects anew, since disconnect() has set fd_ to
    // -1, and sends the whole request again, whatever its method.
    for (int attempt = 0; attempt < 2; ++attempt) {
      // A refused connection returns at once without a second attempt; waitServing does the
      // retrying while the program starts.
      if (fd_ < 0 && !connect()) return 0;
      std::string request = method + " " + target +
                            " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                            "\r\nAuthorization: Bearer " + token_ + "\r\n";
      // A request other than GET states its length even when the payload is empty, so the server
      // knows where it ends.
      if (!payload.empty() || method != "GET") {
        request +=
            "Content-Type: application/json\r\nContent-Length: " + std::to_string(payload.size()) +
            "\r\n";
      }
      request += "\r\n" + payload;
      if (::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) !=
          static_cast<ssize_t>(request.size())) {
        disconnect();
        continue;
      }
      int status = readAnswer(body);
      if (status == 0) {
        disconnect();
        continue;
      }
      return status;
    }
    return 0;
  }

 private:
  bool connect() {
    fd_ = brinmoor::bench::ConnectLoopback(port_);
    if (fd_ < 0) return false;
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    buffer_.clear();
    return true;
  }

  void disconnect() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  // Appends whatever has arrived, waiting when there is nothing yet. False means the peer closed
  // the connection or the read failed.
  bool fill() {
    char chunk[16384];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }

  // Takes exactly one answer off the front of buffer_, reading from the socket only while bytes
  // are lacking. It returns 0 when the connection ends before the head and body are complete,
  // which makes Request try again.
  int readAnswer(std::string* body) {
    std::size_t headEnd;
    while ((headEnd = buffer_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) return 0;
    }
    const std::string head = buffer_.substr(0, headEnd);
    // "HTTP/1.1 200" is 12 characters long, with the code at offsets 9 to 11.
    if (head.size() < 12) return 0;
    const int status = std::atoi(head.substr(9, 3).c_str());
    std::size_t length = 0;
    bool close = false;
    // `at` stands on the line break before the next header, so the status line is skipped. The
    // last header has no line break after it, because head was cut at the blank line; end is then
    // npos and the loop stops after that line.
    for (std::size_t at = head.find("\r\n"); at != std::string::npos;) {
      std::size_t end = head.find("\r\n", at + 2);
      std::string line =
          head.substr(at + 2, end == std::string::npos ? std::string::npos : end - at - 2);
      // Header names may come in any case; lowering the value too lets "Close" match below.
      for (char& c : line) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (line.starts_with("content-length:")) length = std::stoul(line.substr(15));
      if (line.starts_with("connection:") && line.find("close") != std::string::npos) {
        close = true;
      }
      at = end;
    }
    // The body starts 4 bytes after headEnd: with headEnd at 100 and a length of 50, this reads
    // until 154 bytes are held.
    while (buffer_.size() < headEnd + 4 + length) {
      if (!fill()) return 0;
    }
    if (body != nullptr) *body = buffer_.substr(headEnd + 4, length);
    buffer_.erase(0, headEnd + 4 + length);
    // The socket is closed only after the body has been taken; the next Request then opens a new
    // one.
    if (close) disconnect();
    return status;
  }

  int port_;
  std::string token_;
  int fd_ = -1;
  std::string buffer_;
};

// The secret the program keeps in its data folder, which every request carries.
std::string apiToken(const std::string& workdir) {
  std::string token;
  std::getline(std::ifstream(workdir + "/config/brinmoor-sync/api-token"), token);
  return token;
}

// Waits until the program answers its profile list; false when it ended first.
bool waitServing(brinmoor::bench::Program& program, int port, const std::string& workdir) {
  const auto deadline = Clock::now() + std::chrono::seconds(120);
  while (Clock::now() < deadline) {
    if (!program.Running()) return false;
    // The token is read again in each round, because the program may not have written it yet when
    // the first rounds run.
    Connection c(port, apiToken(workdir));
    if (c.Request("GET", "/profile/", "") == 200) return true;
    // The short pause keeps the error that polling adds to the startup time to a few milliseconds.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 9)
    die("usage: PROGRAM WORKDIR SERVER_URL USER PASSWORD_FILE PROFILES THREADS SECONDS");
  const std::string program = argv[1];
  const std::string workdir = argv[2];
  const std::string serverUrl = argv[3];
  const std::string user = argv[4];
  std::string password;
  std::getline(std::ifstream(argv[5]), password);
  const int profiles = std::atoi(argv[6]);
  const int threads = std::atoi(argv[7]);
  const int seconds = std::atoi(argv[8]);
  signal(SIGPIPE, SIG_IGN);

  const int port = brinmoor::bench::FreeLoopbackPort();
  if (port < 0) die("no free port");
  std::filesystem::create_directories(workdir + "/home");
  std::filesystem::create_directories(workdir + "/config/brinmoor-sync");
  std::ofstream(workdir + "/config/brinmoor-sync/settings.json")
      << nlohmann::json{{"port", port}, {"remotePollingSeconds", 30}, {"httpTimeoutSeconds", 30}};

  std::vector<std::string> ids;
  {
    brinmoor::bench::Program first(program, workdir);
    if (!first.spawned()) die("cannot start " + program);
    if (!waitServing(first, port, workdir)) die("the program did not serve");
    Connection c(port, apiToken(workdir));
    for (int i = 0; i < profiles; ++i) {
      const std::string local = workdir + "/l" + std::to_string(i);
      std::filesystem::create_directories(local);
      nlohmann::json input{
          {"name", "bench " + std::to_string(i)},
          {"direction", 0},
          {"conflictResolution", 0},
          {"ignore", nlohmann::json::array()},
          {"conflictDurationSeconds", 0},
          {"localPath", local},
          {"remotePath", "/v1/file/r" + std::to_string(i)},
          {"active", true},
          {"client", {{"url", serverUrl}, {"user", user}, {"password", password}}}};
      std::string body;
      if (c.Request("POST", "/profile/", input.dump(), &body) != 200) die("create: " + body);
      ids.push_back(nlohmann::json::parse(body)["data"]["id"]);
    }
    first.Stop();
  }

  const auto started = Clock::now();
  brinmoor::bench::Program second(program, workdir);
  if (!second.spawned()) die("cannot start " + program);
  if (!waitServing(second, port, workdir)) die("the program did not serve again");
  const std::string token = apiToken(workdir);
  const double startup = std::chrono::duration<double>(Clock::now() - started).count();

  std::vector<std::string> targets;
  for (const std::string& id : ids) {
    targets.push_back("/profile/status/?" +
                      brinmoor::bench::QueryEncode(nlohmann::json{{"id", id}}.dump()));
  }
  std::atomic<bool> go{false};
  std::atomic<bool> done{false};
  std::atomic<long> answers{0};
  std::atomic<long> failures{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < threads; ++t) {
    clients.emplace_back([&, t] {
      Connection c(port, token);
      std::size_t next = static_cast<std::size_t>(t);
      while (!go.load()) std::this_thread::yield();
      while (!done.load()) {
        if (c.Request("GET", targets[next % targets.size()], "") == 200) {
          answers.fetch_add(1);
        } else {
          failures.fetch_add(1);
        }
        next += static_cast<std::size_t>(threads);
      }
    });
  }
  const auto loadStart = Clock::now();
  go.store(true);
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  done.store(true);
  for (std::thread& t : clients) t.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - loadStart).count();
  second.Stop();
  if (failures.load() > 0) std::cerr << "failed_requests=" << failures.load() << "\n";

  std::printf("startup_%d_profiles_s=%.3f status_rps=%.0f\n", profiles, startup,
              static_cast<double>(answers.load()) / elapsed);
  return 0;
}
