/*
 * Reads and replaces owner-only files through the Win32 API. Writing first builds an access list
 * for the current user, creates a temporary file with it, and moves that file over the target once
 * it is flushed and closed. Reading opens the path without following links and rejects what is not
 * a plain file before taking content. Failures carry the system's wording and code but no path.
 */
#include <aclapi.h>
#include <sddl.h>

#include <memory>

#include "platform/os_error.h"
#include "platform/private_files.h"
#include "platform/win32_support.h"

namespace brinmoor::platform {
namespace {

Status reason(DWORD err) {
  return Status::Error(kOsError, Win32Message(err), static_cast<int>(err));
}

// One deleter serves both the SID text and the security descriptor, as the system allocates both
// with LocalAlloc.
struct LocalFreer {
  void operator()(void* p) const noexcept { LocalFree(p); }
};

// "D:P": an access list that inherits nothing from the folder; full access for the user whose
// token this process runs with, and for the system (backups and the indexer run as it).
Result<std::unique_ptr<void, LocalFreer>> privateDescriptor() {
  HANDLE rawToken = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &rawToken)) return reason(GetLastError());
  UniqueHandle token(rawToken);
  DWORD size = 0;
  // This call is expected to fail; it only reports the buffer size that the second call needs.
  GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  auto buffer = std::make_unique<unsigned char[]>(size);
  if (!GetTokenInformation(token.get(), TokenUser, buffer.get(), size, &size)) {
    return reason(GetLastError());
  }
  wchar_t* rawSid = nullptr;
  if (!ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.get())->User.Sid, &rawSid)) {
    return reason(GetLastError());
  }
  // Owned from here on, so the text is freed on each way out; `rawSid` stays usable below while
  // `sid` lives.
  std::unique_ptr<void, LocalFreer> sid(rawSid);
  const std::wstring sddl = L"D:P(A;;FA;;;" + std::wstring(rawSid) + L")(A;;FA;;;SY)";
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                            &descriptor, nullptr)) {
    return reason(GetLastError());
  }
  return std::unique_ptr<void, LocalFreer>(descriptor);
}

}  // namespace

Result<bool> KeepPrivate(const std::string&) {
  return false;
}

Result<std::optional<std::string>> ReadPrivateFile(const std::string& path, std::size_t limit) {
  // The two flags let a folder, and a link itself rather than its target, be opened, so that both
  // reach the attribute check below and get its message.
  HANDLE raw = CreateFileW(
      WidePath(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (raw == INVALID_HANDLE_VALUE) {
    const DWORD err = GetLastError();
    if (err == ERROR_FILE_NOT_FOUND) return std::optional<std::string>();
    return reason(err);
  }
  UniqueHandle file(raw);
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(file.get(), &info)) return reason(GetLastError());
  if ((info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0) {
    return Status::Error(kOsError, "not a regular file");
  }
  std::string content;
  char buffer[256];
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(file.get(), buffer, sizeof buffer, &n, nullptr)) return reason(GetLastError());
    if (n == 0) break;
    content.append(buffer, n);
    // Exactly `limit` bytes still pass; one more gives nothing, without reading the rest of the
    // file.
    if (content.size() > limit) return std::optional<std::string>();
  }
  return std::optional<std::string>(std::move(content));
}

Status WritePrivateFile(const std::string& path, std::string_view content) {
  Result<std::unique_ptr<void, LocalFreer>> descriptor = privateDescriptor();
  if (!descriptor) return descriptor.status();
  // This only points at the descriptor, which therefore has to live until CreateFileW returns.
  // FALSE keeps child processes from inheriting the handle.
  SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor->get(), FALSE};
  const std::wstring temporary = WidePath(path + ".new");
  // A leftover has to go first: CREATE_NEW fails on an existing name, and the access list applies
  // only to a file made by this call. Usually there is none, so the result is ignored.
  DeleteFileW(temporary.c_str());
  HANDLE raw = CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, &attributes, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  if (raw == INVALID_HANDLE_VALUE) return reason(GetLastError());
  UniqueHandle file(raw);
  // The handle shares nothing, so the file cannot be deleted until it is closed. The error code
  // comes in as an argument because closing and deleting may change GetLastError.
  auto fail = [&](DWORD err) {
    file.reset();
    DeleteFileW(temporary.c_str());
    return reason(err);
  };
  std::size_t written = 0;
  while (written < content.size()) {
    DWORD n = 0;
    if (!WriteFile(file.get(), content.data() + written,
                   static_cast<DWORD>(content.size() - written), &n, nullptr)) {
      return fail(GetLastError());
    }
    written += n;
  }
  if (!FlushFileBuffers(file.get())) return fail(GetLastError());
  // Closed before the move, which the unshared open handle would block.
  file.reset();
  // The file keeps the access list it was created with when it replaces the old one. Write-through
  // makes the call wait until the move is on disk.
  if (!MoveFileExW(temporary.c_str(), WidePath(path).c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return fail(GetLastError());
  }
  return Status();
}

}  // namespace brinmoor::platform
