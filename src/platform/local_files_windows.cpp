// The local disk over the wide Win32 file functions. Paths are UTF-8 in the program and UTF-16
// here (long ones with the "\\?\" prefix). A replacement is created with CREATE_NEW, so a
// temporary name that is already taken is never opened, and moved into place with MoveFileExW
// and MOVEFILE_WRITE_THROUGH, which returns only once the move is on the disk.
//
// Windows refuses to replace or delete a read-only file, which POSIX allows whenever the folder
// may be changed; these operations clear the attribute first, so both systems behave alike.

#include <windows.h>

#include <chrono>
#include <cstdint>
#include <limits>

#include "platform/file_path.h"
#include "platform/local_files.h"
#include "platform/os_error.h"
#include "platform/win32_support.h"

namespace brinmoor::platform {
namespace {

// How many temporary names are tried; a clash is possible in principle only.
constexpr int kNameAttempts = 8;

// FILETIME counts 100-nanosecond ticks from 1601-01-01; this many lie before 1970-01-01.
constexpr std::int64_t kUnixEpochTicks = 116'444'736'000'000'000;
constexpr std::int64_t kNanosPerTick = 100;

// The attributes SetFileAttributesW accepts.
constexpr DWORD kSettableAttributes = FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_HIDDEN |
                                      FILE_ATTRIBUTE_NOT_CONTENT_INDEXED | FILE_ATTRIBUTE_OFFLINE |
                                      FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_SYSTEM |
                                      FILE_ATTRIBUTE_TEMPORARY;

// The attributes a replaced file hands on to its new content, as POSIX keeps the mode bits.
constexpr DWORD kKeptAttributes = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN |
                                  FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;

// At most this many bytes go to one ReadFile or WriteFile, which count them in a DWORD.
constexpr std::size_t kMaxChunk = 1u << 30;

base::Time timeOf(const FILETIME& ft) {
  auto ticks = static_cast<std::int64_t>((static_cast<std::uint64_t>(ft.dwHighDateTime) << 32) |
                                         ft.dwLowDateTime);
  std::int64_t sinceEpoch = ticks - kUnixEpochTicks;
  // A time past what nanoseconds since 1970 can hold (the year 2262) is kept at that limit.
  constexpr std::int64_t kMaxTicks = std::numeric_limits<std::int64_t>::max() / kNanosPerTick;
  if (sinceEpoch > kMaxTicks) sinceEpoch = kMaxTicks;
  return base::Time(std::chrono::nanoseconds(sinceEpoch * kNanosPerTick));
}

FILETIME fileTimeOf(base::Time t) {
  std::int64_t nanos = t.time_since_epoch().count();
  std::int64_t ticks = nanos / kNanosPerTick;
  if (nanos % kNanosPerTick < 0) --ticks;  // rounded down, as for a time after 1970
  ticks += kUnixEpochTicks;
  if (ticks < 0) ticks = 0;  // before 1601 there is no FILETIME
  FILETIME ft;
  ft.dwLowDateTime = static_cast<DWORD>(static_cast<std::uint64_t>(ticks) & 0xffffffffu);
  ft.dwHighDateTime = static_cast<DWORD>(static_cast<std::uint64_t>(ticks) >> 32);
  return ft;
}

std::int64_t sizeOf(DWORD high, DWORD low) {
  return static_cast<std::int64_t>((static_cast<std::uint64_t>(high) << 32) | low);
}

bool isGone(DWORD err) {
  return err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND;
}

// Whether the entry with these attributes is a link (a symbolic link or a junction). Other
// reparse points (a cloud provider's placeholder, a deduplicated file) are the entry itself.
bool isLink(const std::wstring& wide, DWORD attributes) {
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) return false;
  WIN32_FIND_DATAW found;
  HANDLE search = FindFirstFileW(wide.c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return true;  // cannot tell: removal must not enter it
  FindClose(search);
  return IsReparseTagNameSurrogate(found.dwReserved0);
}

// SetFileAttributesW's argument for the settable part of `attributes`.
DWORD settable(DWORD attributes) {
  DWORD kept = attributes & kSettableAttributes;
  return kept != 0 ? kept : FILE_ATTRIBUTE_NORMAL;
}

using RemoveFunction = BOOL(WINAPI*)(LPCWSTR);

// Removes one entry with DeleteFileW or RemoveDirectoryW, also a read-only one. ERROR_SUCCESS, or
// the code of the failure.
DWORD removeEntry(RemoveFunction remove, const std::wstring& wide, DWORD attributes) {
  if (remove(wide.c_str())) return ERROR_SUCCESS;
  DWORD err = GetLastError();
  if (err != ERROR_ACCESS_DENIED || (attributes & FILE_ATTRIBUTE_READONLY) == 0) return err;
  if (!SetFileAttributesW(wide.c_str(), settable(attributes & ~FILE_ATTRIBUTE_READONLY))) {
    return err;
  }
  if (remove(wide.c_str())) return ERROR_SUCCESS;
  err = GetLastError();
  SetFileAttributesW(wide.c_str(), settable(attributes));
  return err;
}

struct FindCloser {
  void operator()(HANDLE h) const noexcept { FindClose(h); }
};
using UniqueFind = std::unique_ptr<void, FindCloser>;

std::optional<FileMetadata> handleMetadata(HANDLE file) {
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(file, &info)) return std::nullopt;
  return FileMetadata{sizeOf(info.nFileSizeHigh, info.nFileSizeLow), timeOf(info.ftLastWriteTime),
                      (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0};
}

class FileReader final : public OpenedFile {
 public:
  FileReader(UniqueHandle file, std::string path, FileMetadata opened)
      : file_(std::move(file)), path_(std::move(path)), opened_(opened) {}

  Result<std::size_t> Read(char* buffer, std::size_t n) override {
    DWORD got = 0;
    if (!ReadFile(file_.get(), buffer, static_cast<DWORD>(std::min(n, kMaxChunk)), &got, nullptr)) {
      return Win32Status("read", path_, GetLastError());
    }
    read_ += got;
    if (got == 0 || read_ >= opened_.size) {
      if (Status same = unchanged(); !same.ok()) return same;
    }
    return static_cast<std::size_t>(got);
  }

  Status Close() override {
    if (file_ && !CloseHandle(file_.release())) return Win32Status("close", path_, GetLastError());
    return Status();
  }

  const FileMetadata& Opened() const override { return opened_; }

 private:
  Status unchanged() const {
    std::optional<FileMetadata> now = handleMetadata(file_.get());
    if (!now) return Win32Status("stat", path_, GetLastError());
    if (now->size == opened_.size && now->modified == opened_.modified) return Status();
    return Status::Error(kChangedWhileRead,
                         "read " + path_ + ": the file changed while it was read");
  }

  UniqueHandle file_;
  const std::string path_;
  const FileMetadata opened_;
  std::int64_t read_ = 0;
};

class WindowsReplacement final : public FileReplacement {
 public:
  WindowsReplacement(std::string path, std::wstring tempPath, UniqueHandle file, DWORD kept)
      : path_(std::move(path)),
        widePath_(WidePath(path_)),
        tempPath_(std::move(tempPath)),
        file_(std::move(file)),
        kept_(kept) {}

  ~WindowsReplacement() override {
    if (committed_) return;
    file_.reset();
    removeEntry(DeleteFileW, tempPath_, GetFileAttributesW(tempPath_.c_str()));
  }

  Status Write(const char* data, std::size_t n) override {
    while (n > 0) {
      DWORD put = 0;
      if (!WriteFile(file_.get(), data, static_cast<DWORD>(std::min(n, kMaxChunk)), &put,
                     nullptr)) {
        return Win32Status("write", path_, GetLastError());
      }
      data += put;
      n -= put;
    }
    return Status();
  }

  // Windows has no flush of a whole volume that a program without administrator rights may
  // call, so each content is flushed here, and FlushFinished has nothing left to do.
  Status Finish(base::Time modified) override {
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    FILETIME written = fileTimeOf(modified);
    if (!SetFileTime(file_.get(), nullptr, &now, &written)) {
      return Win32Status("chtimes", path_, GetLastError());
    }
    if (!FlushFileBuffers(file_.get())) return Win32Status("sync", path_, GetLastError());
    if (!CloseHandle(file_.release())) return Win32Status("close", path_, GetLastError());
    if (kept_ != 0 && !SetFileAttributesW(tempPath_.c_str(), kept_ | FILE_ATTRIBUTE_ARCHIVE)) {
      return Win32Status("chmod", path_, GetLastError());
    }
    return Status();
  }

  Status Place() override {
    // A read-only file refuses to be replaced; its attribute has been handed to the new content.
    DWORD target = GetFileAttributesW(widePath_.c_str());
    bool unlocked =
        target != INVALID_FILE_ATTRIBUTES && (target & FILE_ATTRIBUTE_DIRECTORY) == 0 &&
        (target & FILE_ATTRIBUTE_READONLY) != 0 &&
        SetFileAttributesW(widePath_.c_str(), settable(target & ~FILE_ATTRIBUTE_READONLY));
    if (!MoveFileExW(tempPath_.c_str(), widePath_.c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
      DWORD err = GetLastError();
      if (unlocked) SetFileAttributesW(widePath_.c_str(), settable(target));
      return Win32Status("rename", path_, err);
    }
    committed_ = true;
    return Status();
  }

 private:
  const std::string path_;
  const std::wstring widePath_;
  const std::wstring tempPath_;
  UniqueHandle file_;
  const DWORD kept_;  // The attributes to hand on, or 0.
  bool committed_ = false;
};

}  // namespace

std::optional<FileMetadata> ReadFileMetadata(const std::string& path) {
  std::wstring wide = WidePath(path);
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExW(wide.c_str(), GetFileExInfoStandard, &data)) return std::nullopt;
  if (!isLink(wide, data.dwFileAttributes)) {
    return FileMetadata{sizeOf(data.nFileSizeHigh, data.nFileSizeLow), timeOf(data.ftLastWriteTime),
                        (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0};
  }
  // A link: opening it (without FILE_FLAG_OPEN_REPARSE_POINT) reaches what it points to.
  HANDLE raw = CreateFileW(wide.c_str(), FILE_READ_ATTRIBUTES,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (raw == INVALID_HANDLE_VALUE) return std::nullopt;
  UniqueHandle target(raw);
  return handleMetadata(target.get());
}

Result<std::vector<std::string>> ReadFolderNames(const std::string& folder) {
  std::wstring pattern = WidePath(folder);
  if (!pattern.empty() && pattern.back() != L'\\') pattern += L'\\';
  pattern += L'*';
  WIN32_FIND_DATAW found;
  HANDLE raw = FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &found, FindExSearchNameMatch,
                                nullptr, FIND_FIRST_EX_LARGE_FETCH);
  std::vector<std::string> names;
  if (raw == INVALID_HANDLE_VALUE) {
    DWORD err = GetLastError();
    DWORD attributes = GetFileAttributesW(WidePath(folder).c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES) {
      // A drive's root folder has no "." and "..", so an empty one matches nothing.
      if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 && err == ERROR_FILE_NOT_FOUND) {
        return names;
      }
      // A file where the folder should be fails with a code that differs between versions of
      // Windows; it is reported as ERROR_DIRECTORY, the counterpart of ENOTDIR.
      if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) err = ERROR_DIRECTORY;
    }
    return Win32Status("open", folder, err);
  }
  UniqueFind search(raw);
  for (;;) {
    std::wstring_view name = found.cFileName;
    if (name != L"." && name != L"..") names.push_back(Utf8Text(name));
    if (!FindNextFileW(search.get(), &found)) {
      DWORD err = GetLastError();
      if (err == ERROR_NO_MORE_FILES) return names;
      return Win32Status("readdirent", folder, err);
    }
  }
}

Result<std::unique_ptr<OpenedFile>> OpenFileWithMetadata(const std::string& path) {
  HANDLE raw = CreateFileW(WidePath(path).c_str(), GENERIC_READ,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (raw == INVALID_HANDLE_VALUE) return Win32Status("open", path, GetLastError());
  UniqueHandle file(raw);
  std::optional<FileMetadata> opened = handleMetadata(file.get());
  if (!opened) return Win32Status("stat", path, GetLastError());
  return std::unique_ptr<OpenedFile>(std::make_unique<FileReader>(std::move(file), path, *opened));
}

Result<std::unique_ptr<base::Reader>> OpenFileForReading(const std::string& path) {
  Result<std::unique_ptr<OpenedFile>> opened = OpenFileWithMetadata(path);
  if (!opened.ok()) return opened.status();
  return std::unique_ptr<base::Reader>(std::move(*opened));
}

Result<std::unique_ptr<FileReplacement>> BeginReplacing(
    const std::string& path, const std::function<std::string()>& newTemporaryName) {
  DWORD old = GetFileAttributesW(WidePath(path).c_str());
  DWORD kept = old != INVALID_FILE_ATTRIBUTES && (old & FILE_ATTRIBUTE_DIRECTORY) == 0
                   ? old & kKeptAttributes
                   : 0;
  std::string folder = DirName(path);
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    std::wstring candidate = WidePath(JoinPath({folder, newTemporaryName()}));
    // Others may read the half-built file (a virus scanner), never write or delete it.
    HANDLE raw = CreateFileW(candidate.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    if (raw == INVALID_HANDLE_VALUE) {
      DWORD err = GetLastError();
      if (err == ERROR_FILE_EXISTS || err == ERROR_ALREADY_EXISTS) continue;
      return Win32Status("open", path, err);
    }
    return std::unique_ptr<FileReplacement>(
        std::make_unique<WindowsReplacement>(path, std::move(candidate), UniqueHandle(raw), kept));
  }
  return Win32Status("open", path, ERROR_FILE_EXISTS);
}

Status FlushFinished(const std::vector<FileReplacement*>&) {
  return Status();
}

Status RemoveTree(const std::string& path) {
  std::wstring wide = WidePath(path);
  // GetFileAttributesW describes a link itself, not what it points to, as lstat does.
  DWORD attributes = GetFileAttributesW(wide.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    DWORD err = GetLastError();
    if (isGone(err)) return Status();
    return Win32Status("lstat", path, err);
  }
  bool folder = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  // A link to a folder is removed with RemoveDirectoryW too, which leaves the folder alone.
  RemoveFunction remove = folder ? RemoveDirectoryW : DeleteFileW;
  if (folder && !isLink(wide, attributes)) {
    Result<std::vector<std::string>> names = ReadFolderNames(path);
    if (!names.ok()) {
      if (names.status().Is(kNotExist)) return Status();
      return names.status();
    }
    for (const std::string& name : *names) {
      if (Status s = RemoveTree(JoinPath({path, name})); !s.ok()) return s;
    }
  }
  DWORD err = removeEntry(remove, wide, attributes);
  if (err != ERROR_SUCCESS && !isGone(err)) return Win32Status("remove", path, err);
  return Status();
}

Status MakeFolder(const std::string& path) {
  if (!CreateDirectoryW(WidePath(path).c_str(), nullptr)) {
    return Win32Status("mkdir", path, GetLastError());
  }
  return Status();
}

Status RenameNoReplace(const std::string& from, const std::string& to) {
  // Without MOVEFILE_REPLACE_EXISTING an existing `to` fails the move with ERROR_ALREADY_EXISTS.
  if (!MoveFileExW(WidePath(from).c_str(), WidePath(to).c_str(), MOVEFILE_WRITE_THROUGH)) {
    return Win32Status("rename", from + " " + to, GetLastError());
  }
  return Status();
}

Status FlushFolder(const std::string&) {
  // Every rename here is made with MOVEFILE_WRITE_THROUGH, which returns once it is on the disk.
  return Status();
}

}  // namespace brinmoor::platform
