// The notifier over inotify. One inotify instance serves every watched folder; an eventfd wakes
// the reading thread for Close and Fence. inotify queues an event while the system call that
// caused it runs, so once a change has returned its event is either in the kernel's queue or
// already read into ready_; a fence is handed out only after both have been emptied.

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "platform/file_notifier.h"
#include "platform/os_error.h"
#include "platform/unique_fd.h"

namespace brinmoor::platform {
namespace {

constexpr std::uint32_t kWatchMask = IN_CREATE | IN_MODIFY | IN_DELETE | IN_MOVED_FROM |
                                     IN_MOVED_TO | IN_ATTRIB | IN_DELETE_SELF | IN_ONLYDIR;

FileEventKind kindOf(std::uint32_t mask) {
  if (mask & (IN_CREATE | IN_MOVED_TO)) return FileEventKind::kCreated;
  if (mask & IN_MODIFY) return FileEventKind::kWritten;
  if (mask & (IN_DELETE | IN_DELETE_SELF)) return FileEventKind::kRemoved;
  if (mask & IN_MOVED_FROM) return FileEventKind::kRenamed;
  if (mask & IN_ATTRIB) return FileEventKind::kAttributes;
  return FileEventKind::kNone;
}

std::string childPath(const std::string& folder, const char* name) {
  if (folder.empty() || folder.back() == '/') return folder + name;
  return folder + '/' + name;
}

FileNotice errorNotice(Status error) {
  FileNotice notice;
  notice.type = FileNotice::Type::kError;
  notice.error = std::move(error);
  return notice;
}

class InotifyNotifier final : public FileNotifier {
 public:
  InotifyNotifier(UniqueFd inotify, UniqueFd wake)
      : inotify_(std::move(inotify)), wake_(std::move(wake)) {}

  Status Watch(const std::string& folder) override {
    std::lock_guard lock(mu_);
    if (closed_) return closedStatus();
    int wd = inotify_add_watch(inotify_.get(), folder.c_str(), kWatchMask);
    if (wd < 0) return WatchErrorStatus(folder, errno);
    auto known = pathWd_.find(folder);
    if (known != pathWd_.end()) {
      if (known->second == wd) return Status();
      // The path now names another folder (the old one was replaced): move it over.
      if (dropPath(folder, known->second)) inotify_rm_watch(inotify_.get(), known->second);
    }
    pathWd_[folder] = wd;
    // Two paths of one folder (a link, a bind mount) share the kernel's watch.
    wdPaths_[wd].push_back(folder);
    return Status();
  }

  Status Unwatch(const std::string& folder) override {
    std::lock_guard lock(mu_);
    auto known = pathWd_.find(folder);
    if (known == pathWd_.end()) {
      return Status::Error(kNotWatched, "stop watching " + folder + ": not watched");
    }
    int wd = known->second;
    pathWd_.erase(known);
    if (!dropPath(folder, wd)) return Status();
    if (inotify_rm_watch(inotify_.get(), wd) != 0) {
      return ErrnoStatus("inotify_rm_watch", folder, errno);
    }
    return Status();
  }

  bool Fence(std::function<void()> passed) override {
    {
      std::lock_guard lock(mu_);
      if (closed_) return false;
      fences_.push_back(std::move(passed));
    }
    wakeReader();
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
        // Everything queued before these fences were set must be handed out first. Later
        // events may come before or after them, so a steady stream cannot hold them up.
        int queued = 0;
        if (ioctl(inotify_.get(), FIONREAD, &queued) != 0) queued = 0;
        readAvailable(static_cast<std::size_t>(queued));
        for (auto& passed : fences) {
          FileNotice notice;
          notice.type = FileNotice::Type::kFence;
          notice.fence = std::move(passed);
          ready_.push_back(std::move(notice));
        }
        continue;
      }
      if (closed) return FileNotice{};
      pollfd fds[2] = {{inotify_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
      if (poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return errorNotice(ErrnoStatus("poll inotify", "", errno));
      }
      if (fds[1].revents & POLLIN) {
        std::uint64_t count;
        while (read(wake_.get(), &count, sizeof count) < 0 && errno == EINTR) {
        }
      }
      if (fds[0].revents & POLLIN) readAvailable(1);
    }
  }

  Status Close() override {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    wakeReader();
    return Status();
  }

 private:
  static Status closedStatus() {
    return Status::Error(kNotifierClosed, "the file monitor is closed");
  }

  void wakeReader() {
    std::uint64_t one = 1;
    while (write(wake_.get(), &one, sizeof one) < 0 && errno == EINTR) {
    }
  }

  // Removes `folder` from the paths of `wd`; true when no path is left on it. Caller holds mu_.
  bool dropPath(const std::string& folder, int wd) {
    auto paths = wdPaths_.find(wd);
    if (paths == wdPaths_.end()) return false;
    std::erase(paths->second, folder);
    if (!paths->second.empty()) return false;
    wdPaths_.erase(paths);
    return true;
  }

  // Reads at least `bytes` of events (fewer when the kernel holds fewer) into ready_, without
  // waiting.
  void readAvailable(std::size_t bytes) {
    alignas(inotify_event) char buffer[64 * 1024];
    for (std::size_t done = 0; done < bytes;) {
      ssize_t n = read(inotify_.get(), buffer, sizeof buffer);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno != EAGAIN) ready_.push_back(errorNotice(ErrnoStatus("read inotify", "", errno)));
        return;
      }
      if (n == 0) return;
      parse(buffer, static_cast<std::size_t>(n));
      done += static_cast<std::size_t>(n);
    }
  }

  void parse(const char* buffer, std::size_t length) {
    std::lock_guard lock(mu_);
    for (std::size_t at = 0; at + sizeof(inotify_event) <= length;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      at += sizeof(inotify_event) + event->len;
      if (event->mask & IN_Q_OVERFLOW) {
        ready_.push_back(errorNotice(Status::Error(
            kNotifierOverflow, "inotify event queue overflowed: some file changes were lost")));
        continue;
      }
      auto paths = wdPaths_.find(event->wd);
      if (paths == wdPaths_.end()) continue;
      if (event->mask & IN_IGNORED) {
        // The kernel ended the watch (the folder was removed or unmounted).
        for (const std::string& folder : paths->second) {
          auto known = pathWd_.find(folder);
          if (known != pathWd_.end() && known->second == event->wd) pathWd_.erase(known);
        }
        wdPaths_.erase(paths);
        continue;
      }
      FileEventKind kind = kindOf(event->mask);
      if (kind == FileEventKind::kNone) continue;
      for (const std::string& folder : paths->second) {
        FileNotice notice;
        notice.type = FileNotice::Type::kEvent;
        notice.kind = kind;
        notice.path =
            event->len > 0 && event->name[0] != '\0' ? childPath(folder, event->name) : folder;
        ready_.push_back(std::move(notice));
      }
    }
  }

  const UniqueFd inotify_;
  const UniqueFd wake_;
  std::mutex mu_;
  std::unordered_map<std::string, int> pathWd_;      // Guarded by mu_.
  std::map<int, std::vector<std::string>> wdPaths_;  // Guarded by mu_.
  std::vector<std::function<void()>> fences_;        // Guarded by mu_.
  bool closed_ = false;                              // Guarded by mu_.
  std::deque<FileNotice> ready_;                     // Only the reading thread uses it.
};

}  // namespace

Status WatchErrorStatus(const std::string& folder, int err) {
  if (err == ENOSPC) {
    return Status::Error(
        kWatchLimit,
        "Cannot watch " + folder +
            ": the per-user limit of inotify watches (fs.inotify.max_user_watches) is used up; "
            "raise it, for example with \"sudo sysctl fs.inotify.max_user_watches=524288\" (and "
            "the same line in /etc/sysctl.conf to keep it after a restart)",
        err);
  }
  return ErrnoStatus("inotify_add_watch", folder, err);
}

Result<std::unique_ptr<FileNotifier>> NewFileNotifier() {
  UniqueFd inotify(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!inotify.valid()) {
    int err = errno;
    if (err == EMFILE) {
      return Status::Error(
          kWatchLimit,
          "Cannot start the file monitor: the per-user limit of inotify instances "
          "(fs.inotify.max_user_instances) is used up; raise it, for example with \"sudo sysctl "
          "fs.inotify.max_user_instances=512\"",
          err);
    }
    return ErrnoStatus("inotify_init1", "", err);
  }
  UniqueFd wake(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!wake.valid()) return ErrnoStatus("eventfd", "", errno);
  return std::unique_ptr<FileNotifier>(
      std::make_unique<InotifyNotifier>(std::move(inotify), std::move(wake)));
}

}  // namespace brinmoor::platform
