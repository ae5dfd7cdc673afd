#include <windows.h>

#include "platform/file_lock.h"
#include "platform/win32_support.h"

namespace brinmoor::platform {
namespace {

// The locked byte lies at 2^62: a file never grows that far, so no read or write of its content
// meets the lock.
constexpr DWORD kLockOffsetHigh = 0x4000'0000;

HANDLE handleOf(std::intptr_t handle) {
  return reinterpret_cast<HANDLE>(handle);
}

}  // namespace

Result<LockableFile> LockableFile::Open(const std::string& path, std::string_view op) {
  // Others may open the file as they like; only the lock keeps a second locker out. The handle
  // is not inherited by child processes.
  HANDLE file = CreateFileW(WidePath(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return Win32Status(op, path, GetLastError());
  return LockableFile(reinterpret_cast<std::intptr_t>(file), path);
}

Result<bool> LockableFile::TryLock(std::string_view op) {
  OVERLAPPED at{};
  at.OffsetHigh = kLockOffsetHigh;
  if (LockFileEx(handleOf(handle_), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0,
                 &at)) {
    return true;
  }
  DWORD err = GetLastError();
  if (err == ERROR_LOCK_VIOLATION) return false;
  return Win32Status(op, path_, err);
}

// Closing the handle releases the lock.
void LockableFile::close() noexcept {
  if (handle_ != kNoHandle) CloseHandle(handleOf(std::exchange(handle_, kNoHandle)));
}

}  // namespace brinmoor::platform
