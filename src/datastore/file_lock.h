// An exclusive lock on the store file (platform/file_lock.h) that keeps a second running instance
// of the program out; it never stands in the way of reading or writing the file. LMDB itself lets
// many processes share a store, so the program takes this lock of its own before it opens the
// store, and keeps it until the store is closed.
//
// Waiting for a lock that another process holds polls it on the shared timers; only the
// calling thread waits. The lock is owned by one FileLock object; it is released when the object
// goes (or when the process ends, however it ends).
#pragma once

#include <chrono>
#include <string>
#include <utility>

#include "base/status.h"
#include "platform/file_lock.h"

namespace brinmoor::datastore {

// Another process kept the file locked for the whole wait.
inline constexpr ErrorKind kLockTimeout{"store held by another instance"};

class FileLock {
 public:
  // Holds no lock.
  FileLock() = default;
  FileLock(FileLock&&) noexcept = default;
  FileLock& operator=(FileLock&&) noexcept = default;

  // Opens `path` (creating it with permission bits 0666, less the umask, when it is missing)
  // and locks it, waiting at most `wait` while another process holds it. The file's content is
  // neither read nor changed. Errors: kLockTimeout naming the file; platform::kNotExist when
  // the folder is missing; an operating-system error otherwise.
  static Result<FileLock> Acquire(const std::string& path, std::chrono::milliseconds wait);

 private:
  explicit FileLock(platform::LockableFile file) noexcept : file_(std::move(file)) {}

  platform::LockableFile file_;
};

}  // namespace brinmoor::datastore
