// A file opened to be locked: an exclusive lock that keeps every other open of the same file out,
// in another process or through another open in this one. The lock goes with the object, or with
// the process, however it ends. Linux takes flock(2), an advisory lock of the whole file. Windows
// locks are mandatory (a locked byte cannot be read or written through any other handle), so
// there LockFileEx locks one byte far past any content the file will hold, and the file's users
// read and write it as before.
//
// Threading: an object is used by one thread at a time.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "base/status.h"

namespace brinmoor::platform {

class LockableFile {
 public:
  // Holds no file.
  LockableFile() = default;
  LockableFile(LockableFile&& other) noexcept
      : handle_(std::exchange(other.handle_, kNoHandle)), path_(std::move(other.path_)) {}
  LockableFile& operator=(LockableFile&& other) noexcept;
  LockableFile(const LockableFile&) = delete;
  LockableFile& operator=(const LockableFile&) = delete;
  ~LockableFile() { close(); }

  // Opens `path` for reading and writing, creating it (on Linux with permission bits 0666, less
  // the umask) when it is missing; the content is neither read nor changed. A failure is worded
  // "`op` path: reason", kNotExist when the path's folder is missing.
  static Result<LockableFile> Open(const std::string& path, std::string_view op);

  // Takes the exclusive lock without waiting: true when taken, false while another open of the
  // file holds it; once it has returned true it is not called again. A failure is worded
  // "`op` path: reason".
  Result<bool> TryLock(std::string_view op);

 private:
  // The closed state of both systems' handles: -1 is no file descriptor, and INVALID_HANDLE_VALUE.
  static constexpr std::intptr_t kNoHandle = -1;

  LockableFile(std::intptr_t handle, std::string path) noexcept
      : handle_(handle), path_(std::move(path)) {}

  // Closes the file, which releases the lock; a failure is of no use to anyone here.
  void close() noexcept;

  std::intptr_t handle_ = kNoHandle;  // A file descriptor on Linux, a HANDLE on Windows.
  std::string path_;
};

inline LockableFile& LockableFile::operator=(LockableFile&& other) noexcept {
  if (this != &other) {
    close();
    handle_ = std::exchange(other.handle_, kNoHandle);
    path_ = std::move(other.path_);
  }
  return *this;
}

}  // namespace brinmoor::platform
