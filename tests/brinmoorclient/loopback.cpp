#include "loopback.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <vector>

namespace brinmoor::testing {
namespace {

// Port 0 lets the kernel choose a free port, which getsockname reads back into `port`. The socket
// already listens on return, so a client may connect before any thread accepts.
int listenOnLoopback(int& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(fd, 16);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  return fd;
}

// Reads one request: the head up to its blank line, then the body by its Content-Length.
// Nothing when the connection ends before the first byte.
std::optional<RawRequest> readRequest(int c) {
  RawRequest req;
  char ch;
  // One byte per read, so nothing beyond the blank line is taken from the socket and the body is
  // left whole for the loop below.
  while (req.head.find("\r\n\r\n") == std::string::npos && ::read(c, &ch, 1) == 1) {
    req.head += ch;
  }
  if (req.head.empty()) return std::nullopt;
  std::size_t sp = req.head.find(' ');
  req.method = req.head.substr(0, sp);
  // For "GET /v1/a HTTP/1.1" sp is 3 and the second space is at 9, so 9 - 3 - 1 = 5 characters
  // from index 4 give "/v1/a".
  req.target = req.head.substr(sp + 1, req.head.find(' ', sp + 1) - sp - 1);
  std::string length = req.Header("Content-Length");
  std::size_t want = length.empty() ? 0 : std::stoul(length);
  req.body.resize(want);
  std::size_t got = 0;
  while (got < want) {
    ssize_t n = ::read(c, req.body.data() + got, want - got);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  // A body cut short is returned at the length that arrived, not padded with zero bytes up to
  // Content-Length.
  req.body.resize(got);
  return req;
}

}  // namespace

std::string RawRequest::Header(const std::string& name) const {
  auto lower = [](std::string t) {
    for (char& c : t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return t;
  };
  // With the colon in the prefix, "Content" does not match a "Content-Length" line.
  std::string want = lower(name) + ":";
  // The search begins at the first line end, so the request line is never taken for a header.
  std::size_t pos = head.find("\r\n");
  while (pos != std::string::npos && pos + 2 < head.size()) {
    std::size_t end = head.find("\r\n", pos + 2);
    std::string line = head.substr(pos + 2, end - pos - 2);
    if (lower(line).starts_with(want)) {
      std::string value = line.substr(want.size());
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      return value;
    }
    pos = end;
  }
  return "";
}

RawServer::RawServer(Answer answer, bool keepOpen)
    : answer_(std::move(answer)), keepOpen_(keepOpen) {
  listenFd_ = listenOnLoopback(port_);
  if (::pipe(wake_) != 0) wake_[0] = wake_[1] = -1;
  // Started last, because run() uses listenFd_ and wake_ as soon as the thread begins.
  thread_ = std::thread([this] { run(); });
}

RawServer::~RawServer() {
  if (::write(wake_[1], "x", 1) < 0) {
    // Without the wake-up the thread ends at its next poll time-out.
  }
  // The join comes before the closes, as the thread may still be polling or accepting on these
  // descriptors.
  thread_.join();
  ::close(listenFd_);
  ::close(wake_[0]);
  ::close(wake_[1]);
}

std::vector<RawRequest> RawServer::Requests() {
  std::lock_guard lock(mu_);
  // Returns a copy made under the lock, so the caller can walk it while the thread goes on
  // appending.
  return requests_;
}

void RawServer::run() {
  std::vector<int> open;
  while (true) {
    pollfd p[2] = {{listenFd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(p, 2, 30000) <= 0 || (p[1].revents & POLLIN)) break;
    int c = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    // A connection that ends without sending anything counts as an empty request here: it is still
    // answered and recorded.
    RawRequest req = readRequest(c).value_or(RawRequest{});
    std::string answer = answer_(req);
    {
      std::lock_guard lock(mu_);
      // Recorded before the send, so a test that has received its answer finds the request in
      // Requests().
      requests_.push_back(std::move(req));
    }
    (void)::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
    if (keepOpen_) {
      open.push_back(c);
    } else {
      ::close(c);
    }
  }
  for (int c : open) ::close(c);
}

DroppingServer::DroppingServer(Answer answer) : answer_(std::move(answer)) {
  listenFd_ = listenOnLoopback(port_);
  if (::pipe(wake_) != 0) wake_[0] = wake_[1] = -1;
  thread_ = std::thread([this] { run(); });
}

DroppingServer::~DroppingServer() {
  if (::write(wake_[1], "x", 1) < 0) {
    // Without the wake-up the thread ends at its next poll time-out.
  }
  thread_.join();
  ::close(listenFd_);
  ::close(wake_[0]);
  ::close(wake_[1]);
}

std::vector<RawRequest> DroppingServer::Answered() {
  std::lock_guard lock(mu_);
  return answered_;
}

std::vector<RawRequest> DroppingServer::Dropped() {
  std::lock_guard lock(mu_);
  return dropped_;
}

void DroppingServer::run() {
  std::vector<int> kept;  // connections that have had their one answer
  while (true) {
    // Entry 0 is the listening socket, entry 1 the wake-up pipe, and the kept connections follow
    // from index 2.
    std::vector<pollfd> p{{listenFd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    for (int c : kept) p.push_back({c, POLLIN, 0});
    if (::poll(p.data(), p.size(), 30000) <= 0 || (p[1].revents & POLLIN)) break;
    std::vector<int> still;
    for (std::size_t i = 2; i < p.size(); ++i) {
      const int c = p[i].fd;
      if (p[i].revents == 0) {
        still.push_back(c);
        continue;
      }
      // A client closing its kept connection also wakes the poll; readRequest then gives nothing,
      // and no dropped request is recorded.
      if (std::optional<RawRequest> req = readRequest(c)) {
        std::lock_guard lock(mu_);
        dropped_.push_back(std::move(*req));
      }
      // Closing with no linger time resets the connection.
      linger reset{1, 0};
      ::setsockopt(c, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
      ::close(c);
    }
    kept = std::move(still);
    if (!(p[0].revents & POLLIN)) continue;
    int c = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    std::optional<RawRequest> req = readRequest(c);
    if (!req) {
      ::close(c);
      continue;
    }
    std::string answer = answer_(*req);
    {
      std::lock_guard lock(mu_);
      answered_.push_back(std::move(*req));
    }
    (void)::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
    kept.push_back(c);
  }
  for (int c : kept) ::close(c);
}

SilentServer::SilentServer() {
  fd_ = listenOnLoopback(port_);
}

SilentServer::~SilentServer() {
  ::close(fd_);
}

FullServer::FullServer() {
  fd_ = listenOnLoopback(port_);
  ::listen(fd_, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port_));
  // Connects until one connection stays unanswered: the queue is full then.
  for (int i = 0; i < 64 && !full_; ++i) {
    int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    // Held open until the destructor, so that every connection goes on taking its place in the
    // queue.
    waiting_.push_back(c);
    if (::connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) continue;
    pollfd p{c, POLLOUT, 0};
    // A completed connection becomes writable and poll returns 1, so the loop tries another; 200
    // ms without that means the queue is full. errno is tested first because poll may overwrite
    // it.
    full_ = errno == EINPROGRESS && ::poll(&p, 1, 200) == 0;
  }
}

FullServer::~FullServer() {
  for (int c : waiting_) ::close(c);
  ::close(fd_);
}

std::shared_ptr<brinmoorclient::Client> ClientFor(const std::string& url, const std::string& user,
                                                  const std::string& pass,
                                                  std::chrono::milliseconds timeout) {
  auto made = brinmoorclient::NewFromClient(std::make_shared<brinmoorclient::HttpClient>(timeout),
                                            url, user, pass);
  EXPECT_TRUE(made.ok()) << made.status().text();
  return made.ok() ? *made : nullptr;
}

}  // namespace brinmoor::testing
