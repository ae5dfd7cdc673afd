// UniqueFd: the one owner of a POSIX file descriptor (an inotify instance, an eventfd, an open
// file). Closing happens once, in the destructor or in Reset; a close that fails with EINTR is
// never retried, because the descriptor is gone either way on Linux.
//
// Threading: an object is used by one thread at a time, like the descriptor it owns.
#pragma once

#include <unistd.h>

#include <utility>

namespace brinmoor::platform {

class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) noexcept : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) Reset(std::exchange(other.fd_, -1));
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { Reset(); }

  int get() const noexcept { return fd_; }
  bool valid() const noexcept { return fd_ >= 0; }

  // Closes the descriptor held (if any) and takes `fd` instead.
  void Reset(int fd = -1) noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

  // Closes the descriptor and reports the result of close(2): 0, or -1 with errno set.
  int Close() noexcept { return fd_ >= 0 ? ::close(std::exchange(fd_, -1)) : 0; }

 private:
  int fd_;
};

}  // namespace brinmoor::platform
