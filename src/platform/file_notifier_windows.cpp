// The notifier over ReadDirectoryChangesW. Each watched folder has a directory handle with one
// overlapped read outstanding at a time; every handle is tied to one I/O completion port, which
// the reading thread waits on. Close and Fence post a packet with the key 0 to wake it.
//
// A cancelled read still completes (ERROR_OPERATION_ABORTED), so the state of an unwatched
// folder stays alive, retired, until the reading thread has seen its last completion.
//
// Windows queues a change's notification as the change happens, but delivers it to the port
// only when the outstanding read completes; a fence is handed out after every completion that
// is already queued, which covers the changes the caller has finished.

#include <windows.h>

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/file_notifier.h"
#include "platform/os_error.h"
#include "platform/win32_support.h"

namespace brinmoor::platform {
namespace {

constexpr DWORD kNotifyFilter = FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME |
                                FILE_NOTIFY_CHANGE_SIZE | FILE_NOTIFY_CHANGE_LAST_WRITE |
                                FILE_NOTIFY_CHANGE_ATTRIBUTES | FILE_NOTIFY_CHANGE_CREATION;
constexpr DWORD kBufferBytes = 64 * 1024;

Status osStatus(const std::string& op, const std::string& path, DWORD err) {
  return Win32Status(op, path, err);
}

// Windows reports a change of attributes as a modification, so kAttributes never comes here.
FileEventKind kindOf(DWORD action) {
  switch (action) {
    case FILE_ACTION_ADDED:
    case FILE_ACTION_RENAMED_NEW_NAME:
      return FileEventKind::kCreated;
    case FILE_ACTION_MODIFIED:
      return FileEventKind::kWritten;
    case FILE_ACTION_REMOVED:
      return FileEventKind::kRemoved;
    case FILE_ACTION_RENAMED_OLD_NAME:
      return FileEventKind::kRenamed;
    default:
      return FileEventKind::kNone;
  }
}

FileNotice errorNotice(Status error) {
  FileNotice notice;
  notice.type = FileNotice::Type::kError;
  notice.error = std::move(error);
  return notice;
}

FileNotice eventNotice(std::string path, FileEventKind kind) {
  FileNotice notice;
  notice.type = FileNotice::Type::kEvent;
  notice.path = std::move(path);
  notice.kind = kind;
  return notice;
}

struct FolderWatch {
  std::string folder;
  HANDLE dir = INVALID_HANDLE_VALUE;
  OVERLAPPED overlapped{};
  alignas(DWORD) BYTE buffer[kBufferBytes];
  bool retired = false;  // Guarded by the notifier's mu_.
  bool pending = false;  // A read is outstanding. Guarded by the notifier's mu_.
};

class WindowsNotifier final : public FileNotifier {
 public:
  explicit WindowsNotifier(HANDLE port) : port_(port) {}

  ~WindowsNotifier() override {
    for (auto& [folder, watch] : watches_) CloseHandle(watch->dir);
    CloseHandle(port_);
  }

  Status Watch(const std::string& folder) override {
    std::lock_guard lock(mu_);
    if (closed_) return Status::Error(kNotifierClosed, "the file monitor is closed");
    if (watches_.count(folder) != 0) return Status();
    const std::wstring wide = WidePath(folder);
    // A plain file opens as well, and its reads would fail only later.
    const DWORD attributes = GetFileAttributesW(wide.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return WatchErrorStatus(folder, GetLastError());
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
      return WatchErrorStatus(folder, ERROR_DIRECTORY);
    }
    auto watch = std::make_unique<FolderWatch>();
    watch->folder = folder;
    watch->dir = CreateFileW(
        wide.c_str(), FILE_LIST_DIRECTORY, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
        nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED, nullptr);
    if (watch->dir == INVALID_HANDLE_VALUE) return WatchErrorStatus(folder, GetLastError());
    if (CreateIoCompletionPort(watch->dir, port_, reinterpret_cast<ULONG_PTR>(watch.get()), 0) ==
        nullptr) {
      DWORD err = GetLastError();
      CloseHandle(watch->dir);
      return WatchErrorStatus(folder, err);
    }
    if (!startRead(*watch)) {
      DWORD err = GetLastError();
      CloseHandle(watch->dir);
      return WatchErrorStatus(folder, err);
    }
    watches_.emplace(folder, std::move(watch));
    return Status();
  }

  Status Unwatch(const std::string& folder) override {
    std::lock_guard lock(mu_);
    auto found = watches_.find(folder);
    if (found == watches_.end()) {
      return Status::Error(kNotWatched, "stop watching " + folder + ": not watched");
    }
    std::unique_ptr<FolderWatch> watch = std::move(found->second);
    watches_.erase(found);
    retire(std::move(watch));
    return Status();
  }

  bool Fence(std::function<void()> passed) override {
    {
      std::lock_guard lock(mu_);
      if (closed_) return false;
      fences_.push_back(std::move(passed));
    }
    PostQueuedCompletionStatus(port_, 0, 0, nullptr);
    return true;
  }

  FileNotice Next() override {
    for (;;) {
      if (!ready_.empty()) {
        FileNotice notice = std::move(ready_.front());
        ready_.pop_front();
        return notice;
      }
      std::vector<std::function<void()>> fences;
      bool closed;
      {
        std::lock_guard lock(mu_);
        fences.swap(fences_);
        closed = closed_;
      }
      if (!fences.empty()) {
        // The completions already queued come before these fences.
        while (takeCompletion(0)) {
        }
        for (auto& passed : fences) {
          FileNotice notice;
          notice.type = FileNotice::Type::kFence;
          notice.fence = std::move(passed);
          ready_.push_back(std::move(notice));
        }
        continue;
      }
      if (closed) return FileNotice{};
      takeCompletion(INFINITE);
    }
  }

  Status Close() override {
    {
      std::lock_guard lock(mu_);
      if (closed_) return Status();
      closed_ = true;
      for (auto& [folder, watch] : watches_) retire(std::move(watch));
      watches_.clear();
    }
    PostQueuedCompletionStatus(port_, 0, 0, nullptr);
    return Status();
  }

 private:
  // Issues the next read of `watch`. Caller holds mu_ (or owns the watch alone).
  bool startRead(FolderWatch& watch) {
    watch.overlapped = OVERLAPPED{};
    watch.pending = ReadDirectoryChangesW(watch.dir, watch.buffer, kBufferBytes, FALSE,
                                          kNotifyFilter, nullptr, &watch.overlapped, nullptr) != 0;
    return watch.pending;
  }

  // Cancels the watch's read and keeps it until its completion has come. Caller holds mu_.
  void retire(std::unique_ptr<FolderWatch> watch) {
    watch->retired = true;
    CancelIoEx(watch->dir, &watch->overlapped);
    CloseHandle(watch->dir);
    watch->dir = INVALID_HANDLE_VALUE;
    if (!watch->pending) return;  // freed here: no completion will come
    FolderWatch* raw = watch.release();
    retired_.emplace(raw, std::unique_ptr<FolderWatch>(raw));
  }

  // Waits up to `timeout` for one completion and turns it into notices. False on a time-out.
  bool takeCompletion(DWORD timeout) {
    DWORD bytes = 0;
    ULONG_PTR key = 0;
    OVERLAPPED* overlapped = nullptr;
    BOOL ok = GetQueuedCompletionStatus(port_, &bytes, &key, &overlapped, timeout);
    DWORD err = ok ? ERROR_SUCCESS : GetLastError();
    if (overlapped == nullptr) {
      if (!ok && err == WAIT_TIMEOUT) return false;
      if (!ok) ready_.push_back(errorNotice(osStatus("GetQueuedCompletionStatus", "", err)));
      return true;  // a wake-up packet (key 0)
    }
    auto* watch = reinterpret_cast<FolderWatch*>(key);
    std::lock_guard lock(mu_);
    watch->pending = false;
    if (watch->retired) {
      retired_.erase(watch);
      return true;
    }
    if (!ok) {
      if (err == ERROR_ACCESS_DENIED) {
        // The watched folder itself was removed.
        ready_.push_back(eventNotice(watch->folder, FileEventKind::kRemoved));
        auto found = watches_.find(watch->folder);
        if (found != watches_.end()) {
          std::unique_ptr<FolderWatch> gone = std::move(found->second);
          watches_.erase(found);
          retire(std::move(gone));
        }
        return true;
      }
      ready_.push_back(errorNotice(osStatus("ReadDirectoryChangesW", watch->folder, err)));
    } else if (bytes == 0) {
      ready_.push_back(errorNotice(Status::Error(
          kNotifierOverflow,
          "file change buffer overflowed for " + watch->folder + ": some file changes were lost")));
    } else {
      parse(*watch, bytes);
    }
    if (!startRead(*watch)) {
      ready_.push_back(
          errorNotice(osStatus("ReadDirectoryChangesW", watch->folder, GetLastError())));
    }
    return true;
  }

  void parse(const FolderWatch& watch, DWORD bytes) {
    const BYTE* at = watch.buffer;
    const BYTE* end = watch.buffer + bytes;
    for (;;) {
      const auto* info = reinterpret_cast<const FILE_NOTIFY_INFORMATION*>(at);
      FileEventKind kind = kindOf(info->Action);
      if (kind != FileEventKind::kNone) {
        std::string name =
            Utf8Text(std::wstring_view(info->FileName, info->FileNameLength / sizeof(wchar_t)));
        std::string path = watch.folder;
        if (path.empty() || (path.back() != '\\' && path.back() != '/')) path += '\\';
        ready_.push_back(eventNotice(path + name, kind));
      }
      if (info->NextEntryOffset == 0) return;
      at += info->NextEntryOffset;
      if (at >= end) return;
    }
  }

  const HANDLE port_;
  std::mutex mu_;
  std::map<std::string, std::unique_ptr<FolderWatch>> watches_;   // Guarded by mu_.
  std::map<FolderWatch*, std::unique_ptr<FolderWatch>> retired_;  // Guarded by mu_.
  std::vector<std::function<void()>> fences_;                     // Guarded by mu_.
  bool closed_ = false;                                           // Guarded by mu_.
  std::deque<FileNotice> ready_;  // Only the reading thread uses it.
};

}  // namespace

Status WatchErrorStatus(const std::string& folder, int err) {
  if (err == ERROR_NOT_ENOUGH_QUOTA || err == ERROR_NO_SYSTEM_RESOURCES) {
    return Status::Error(kWatchLimit,
                         "Cannot watch " + folder +
                             ": the system has no resources left for another folder watch; "
                             "close other programs that watch many folders and try again",
                         err);
  }
  return osStatus("watch", folder, static_cast<DWORD>(err));
}

Result<std::unique_ptr<FileNotifier>> NewFileNotifier() {
  HANDLE port = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 1);
  if (port == nullptr) return osStatus("CreateIoCompletionPort", "", GetLastError());
  return std::unique_ptr<FileNotifier>(std::make_unique<WindowsNotifier>(port));
}

}  // namespace brinmoor::platform
