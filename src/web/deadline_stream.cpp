#include "web/deadline_stream.h"

// On Windows httplib.h brings Winsock.
#ifndef _WIN32
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace brinmoor::web {
namespace {

#ifdef _WIN32
// Winsock raises no signal for a connection the peer has closed.
constexpr int kSendFlags = 0;

int pollOne(pollfd& p, int milliseconds) {
  return WSAPoll(&p, 1, milliseconds);
}
#else
constexpr int kSendFlags = MSG_NOSIGNAL;

int pollOne(pollfd& p, int milliseconds) {
  return ::poll(&p, 1, milliseconds);
}
#endif

void addressOf(const sockaddr_storage& address, std::string& ip, int& port) {
  char text[INET6_ADDRSTRLEN] = {};
  if (address.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
    inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
    port = ntohs(v4.sin_port);
  } else if (address.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
    inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
    port = ntohs(v6.sin6_port);
  }
  ip = text;
}

}  // namespace

DeadlineStream::DeadlineStream(socket_t sock, Clock::time_point readDeadline,
                               std::chrono::milliseconds idle)
    : sock_(sock), readDeadline_(readDeadline), idle_(idle) {}

bool DeadlineStream::waitFor(short events, Clock::time_point deadline) const {
  const Clock::time_point until = std::min(deadline, Clock::now() + idle_);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    if (left.count() <= 0) return false;
    pollfd p{sock_, events, 0};
    const int ready = pollOne(p, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    return ready > 0;
  }
}

bool DeadlineStream::is_readable() const {
  return begin_ < end_ || waitFor(POLLIN, readDeadline_);
}

bool DeadlineStream::is_writable() const {
  return waitFor(POLLOUT, Clock::time_point::max());
}

ssize_t DeadlineStream::read(char* ptr, size_t size) {
  if (begin_ == end_) {
    if (!waitFor(POLLIN, readDeadline_)) return -1;
    ssize_t n;
    do {
      n = ::recv(sock_, buffer_.data(), buffer_.size(), 0);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) return n;
    begin_ = 0;
    end_ = static_cast<std::size_t>(n);
  }
  const std::size_t taken = std::min(size, end_ - begin_);
  std::memcpy(ptr, buffer_.data() + begin_, taken);
  begin_ += taken;
  return static_cast<ssize_t>(taken);
}

ssize_t DeadlineStream::write(const char* ptr, size_t size) {
  if (!is_writable()) return -1;
  ssize_t n;
  do {
    n = ::send(sock_, ptr, size, kSendFlags);
  } while (n < 0 && errno == EINTR);
  return n;
}

void DeadlineStream::get_remote_ip_and_port(std::string& ip, int& port) const {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (::getpeername(sock_, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    addressOf(address, ip, port);
  }
}

void DeadlineStream::get_local_ip_and_port(std::string& ip, int& port) const {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (::getsockname(sock_, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    addressOf(address, ip, port);
  }
}

}  // namespace brinmoor::web
