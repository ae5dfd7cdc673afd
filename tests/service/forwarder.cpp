#include "forwarder.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "support/http_probe.h"

namespace brinmoor::testing {
namespace {

// Copies what `from` has ready to `to`; false once `from` has ended or either side failed.
bool copyOnce(int from, int to) {
  char buffer[16384];
  ssize_t got = ::recv(from, buffer, sizeof buffer, 0);
  if (got < 0 && errno == EINTR) return true;
  if (got <= 0) return false;
  // send may take less than it is given, so the loop goes on from the first unsent byte.
  for (ssize_t sent = 0; sent < got;) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error; otherwise SIGPIPE could end the
    // whole test process.
    ssize_t n = ::send(to, buffer + sent, static_cast<std::size_t>(got - sent), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += n;
  }
  return true;
}

}  // namespace

Forwarder::Forwarder() {
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC) != 0) return;
  wakeRead_ = wake[0];
  wakeWrite_ = wake[1];
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Port 0 lets the kernel choose a free port, which getsockname then reads back.
  sockaddr_in addr = LoopbackAddress(0);
  socklen_t length = sizeof addr;
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener_, 64) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &length) != 0) {
    return;
  }
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { acceptLoop(); });
}

Forwarder::~Forwarder() {
  if (wakeWrite_ >= 0) (void)!::write(wakeWrite_, "x", 1);
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> connections;
  {
    std::lock_guard lock(mu_);
    for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    connections.swap(connections_);
  }
  for (std::thread& t : connections) t.join();
  for (int fd : {listener_, wakeRead_, wakeWrite_}) {
    if (fd >= 0) ::close(fd);
  }
}

void Forwarder::acceptLoop() {
  for (;;) {
    pollfd fds[2] = {{listener_, POLLIN, 0}, {wakeRead_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // The wake is looked at before accept, so a client that arrives together with the end is not
    // taken on.
    if (fds[1].revents != 0) return;
    int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    std::lock_guard lock(mu_);
    open_.push_back(client);
    connections_.emplace_back([this, client] { pump(client); });
  }
}

void Forwarder::pump(int client) {
  int upstream = -1;
  if (const int target = target_.load(); target > 0) {
    upstream = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr = LoopbackAddress(target);
    if (upstream >= 0 &&
        ::connect(upstream, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(upstream);
      upstream = -1;
    }
  }
  if (upstream >= 0) {
    {
      std::lock_guard lock(mu_);
      open_.push_back(upstream);
    }
    for (bool open = true; open;) {
      pollfd fds[2] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (fds[0].revents != 0) open = copyOnce(client, upstream);
      if (open && fds[1].revents != 0) open = copyOnce(upstream, client);
    }
  }
  // Removing and closing happen under one lock. Otherwise the destructor could shut down a
  // descriptor number that the kernel has already given to another socket.
  std::lock_guard lock(mu_);
  for (int fd : {client, upstream}) {
    if (fd < 0) continue;
    open_.erase(std::remove(open_.begin(), open_.end(), fd), open_.end());
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
  }
}

}  // namespace brinmoor::testing
