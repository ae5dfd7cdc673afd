/*
 * Locks a file through flock, whose lock belongs to the open file description that Open creates,
 * so a second open competes even within one process.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "platform/file_lock.h"
#include "platform/os_error.h"

namespace brinmoor::platform {

Result<LockableFile> LockableFile::Open(const std::string& path, std::string_view op) {
  // With O_CLOEXEC no program started by exec inherits the descriptor; such a copy would keep the
  // lock held after close.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return ErrnoStatus(op, path, errno);
  return LockableFile(fd, path);
}

Result<bool> LockableFile::TryLock(std::string_view op) {
  for (;;) {
    if (::flock(static_cast<int>(handle_), LOCK_EX | LOCK_NB) == 0) return true;
    if (errno == EWOULDBLOCK) return false;
    if (errno != EINTR) return ErrnoStatus(op, path_, errno);
  }
}

// close is never retried on EINTR: the descriptor is gone either way on Linux.
void LockableFile::close() noexcept {
  if (handle_ != kNoHandle) ::close(static_cast<int>(std::exchange(handle_, kNoHandle)));
}

}  // namespace brinmoor::platform
