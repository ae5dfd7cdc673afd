/*
 * Feeds cpp-httplib from a socket under two time limits. Both directions wait in waitFor, which
 * takes the nearer of the idle limit and the given deadline; only reading has a real deadline.
 * Reads go through a small buffer, refilled when it is empty.
 */
#include "web/deadline_stream.h"

#include <algorithm>
#include <cstring>

#include "platform/sockets.h"

namespace brinmoor::web {

DeadlineStream::DeadlineStream(socket_t sock, Clock::time_point readDeadline,
                               std::chrono::milliseconds idle)
    : sock_(sock), readDeadline_(readDeadline), idle_(idle) {}

bool DeadlineStream::waitFor(platform::SocketWait what, Clock::time_point deadline) const {
  const Clock::time_point until = std::min(deadline, Clock::now() + idle_);
  // Rounds down, so less than a millisecond left counts as expired.
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
  return left.count() > 0 && platform::WaitForSocket(sock_, what, static_cast<int>(left.count()));
}

bool DeadlineStream::is_readable() const {
  // Bytes already buffered are readable even after the deadline.
  return begin_ < end_ || waitFor(platform::SocketWait::kReadable, readDeadline_);
}

bool DeadlineStream::is_writable() const {
  return waitFor(platform::SocketWait::kWritable, Clock::time_point::max());
}

ssize_t DeadlineStream::read(char* ptr, size_t size) {
  if (begin_ == end_) {
    if (!waitFor(platform::SocketWait::kReadable, readDeadline_)) return -1;
    const std::ptrdiff_t n = platform::ReceiveSome(sock_, buffer_.data(), buffer_.size());
    // The buffer stays empty here, and the caller gets the result unchanged.
    if (n <= 0) return n;
    begin_ = 0;
    end_ = static_cast<std::size_t>(n);
  }
  // A request for 1000 bytes with 4096 buffered takes 1000 and leaves 3096 for the next call,
  // which then needs no wait.
  const std::size_t taken = std::min(size, end_ - begin_);
  std::memcpy(ptr, buffer_.data() + begin_, taken);
  begin_ += taken;
  return static_cast<ssize_t>(taken);
}

ssize_t DeadlineStream::write(const char* ptr, size_t size) {
  if (!is_writable()) return -1;
  return platform::SendSome(sock_, ptr, size);
}

void DeadlineStream::get_remote_ip_and_port(std::string& ip, int& port) const {
  platform::PeerAddress(sock_, ip, port);
}

void DeadlineStream::get_local_ip_and_port(std::string& ip, int& port) const {
  platform::LocalAddress(sock_, ip, port);
}

}  // namespace brinmoor::web
