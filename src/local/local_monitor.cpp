#include "local/local_monitor.h"

#include <atomic>
#include <mutex>
#include <thread>

#include "local/local_entry.h"
#include "local/monitor_state.h"
#include "local/temp_files.h"
#include "local/temp_names.h"
#include "log/activity_log.h"
#include "platform/file_path.h"
#include "util/executor.h"

namespace brinmoor::local {
namespace {

struct Monitor {
  std::mutex mu;
  std::shared_ptr<const syncer::ChangeHandler> handler;     // Guarded by mu.
  std::unique_ptr<platform::FileNotifier> notifier;         // Guarded by mu; set once.
  std::atomic<platform::FileNotifier*> published{nullptr};  // notifier, once it is in place
};

// Lives until the process ends: the event task and the jobs may run while it ends.
Monitor& monitor() {
  static Monitor* m = new Monitor;
  return *m;
}

std::shared_ptr<const syncer::ChangeHandler> changeHandler() {
  std::lock_guard lock(monitor().mu);
  return monitor().handler;
}

// Reports every entry of `folder` as a change, on one job per entry.
void reportEntries(const std::vector<std::shared_ptr<File>>& entries) {
  for (const std::shared_ptr<File>& entry : entries) {
    util::Executor::Shared().Post([entry] { queueChange(entry); });
  }
}

// Events were lost: every watched folder's entries are reported again, as when the folder was
// first watched, so that no change is missed.
void reportWatchedFoldersAgain() {
  for (std::string& folder : watching().folders()) {
    util::Executor::Shared().Post([folder = std::move(folder)] {
      Result<std::vector<std::shared_ptr<File>>> entries = File::New(folder)->Children();
      if (entries.ok()) reportEntries(*entries);
    });
  }
}

void onEvent(const platform::FileNotice& notice) {
  if (IsTemporaryName(platform::BaseName(notice.path))) return;
  if (ignore().has(notice.path)) return;
  std::shared_ptr<File> f = File::New(notice.path);
  if (notice.kind == platform::FileEventKind::kRemoved ||
      notice.kind == platform::FileEventKind::kRenamed) {
    f->SetDeleted(true);
  }
  queueChange(f);
}

void onError(const Status& error) {
  if (!error.text().empty()) log::New(error.text(), log::kLocal);
  if (error.Is(platform::kNotifierOverflow)) reportWatchedFoldersAgain();
}

// Reads the notifier for the life of the process. It waits on nothing else: settling runs on
// timers and handlers run on jobs, so a burst of events is read as fast as it comes.
void eventTask(platform::FileNotifier* notifier) {
  for (;;) {
    platform::FileNotice notice = notifier->Next();
    switch (notice.type) {
      case platform::FileNotice::Type::kClosed:
        return;
      case platform::FileNotice::Type::kFence:
        if (notice.fence) notice.fence();
        break;
      case platform::FileNotice::Type::kError:
        onError(notice.error);
        break;
      case platform::FileNotice::Type::kEvent:
        onEvent(notice);
        break;
    }
  }
}

}  // namespace

platform::FileNotifier* watcher() {
  return monitor().published.load();
}

Status StartWatcherWith(syncer::ChangeHandler handler,
                        std::unique_ptr<platform::FileNotifier> notifier) {
  Monitor& m = monitor();
  std::lock_guard lock(m.mu);
  if (m.notifier) return Status::Error("the local file monitor is running already");
  m.handler = std::make_shared<const syncer::ChangeHandler>(std::move(handler));
  m.notifier = std::move(notifier);
  m.published.store(m.notifier.get());
  std::thread(eventTask, m.notifier.get()).detach();
  return Status();
}

Status StartWatcher(syncer::ChangeHandler handler) {
  Result<std::unique_ptr<platform::FileNotifier>> notifier = platform::NewFileNotifier();
  if (!notifier.ok()) return notifier.status();
  return StartWatcherWith(std::move(handler), std::move(*notifier));
}

Status StopWatcher() {
  platform::FileNotifier* notifier = watcher();
  if (notifier == nullptr || watching().folders().empty()) return Status();
  return notifier->Close();
}

void handleChange(const std::shared_ptr<File>& f) {
  std::shared_ptr<const syncer::ChangeHandler> handler = changeHandler();
  for (const std::shared_ptr<syncer::Profile>& profile : watching().profiles(*f)) {
    if (handler && *handler) (*handler)(profile, f);
    // A removed folder takes its watches with it; a refusal because the notifier has dropped
    // the watch already changes nothing.
    if (f->Deleted()) (void)f->StopMonitor(profile);
  }
}

Result<std::optional<std::vector<std::shared_ptr<File>>>> File::watch(
    const std::shared_ptr<syncer::Profile>& profile, Status& refused) {
  refresh();
  if (!IsDir()) return Status::Error("Can't start monitoring a non-directory");
  if (!profile) return Status::Error("no profile to monitor " + filepath_ + " for");
  if (watching().has(*profile, *this)) return std::optional<std::vector<std::shared_ptr<File>>>();
  RemoveStaleTemporaries(filepath_);
  // Watched before it is listed, so a change made while the listing is read is still heard, and
  // an entry that is handled at once (it has settled long ago) already finds the profile.
  Status added = watching().add(profile, *this);
  if (added.Is(platform::kWatchLimit)) {
    log::New(added.text(), log::kLocal);
    refused = added;
  } else if (!added.ok()) {
    return added;
  }
  Result<std::vector<std::shared_ptr<File>>> entries = Children();
  if (!entries.ok()) {
    // Unregistered again, so the start that is tried again finds the folder unwatched.
    (void)watching().remove(profile.get(), *this);
    return entries.status();
  }
  return std::optional(std::move(*entries));
}

Status File::StartMonitor(const std::shared_ptr<syncer::Profile>& profile) {
  Status refused;
  Result<std::optional<std::vector<std::shared_ptr<File>>>> entries = watch(profile, refused);
  if (!entries.ok()) return entries.status();
  if (*entries) reportEntries(**entries);
  return refused;
}

Result<syncer::Listing> File::WatchAndList(const std::shared_ptr<syncer::Profile>& profile) {
  Status refused;
  Result<std::optional<std::vector<std::shared_ptr<File>>>> entries = watch(profile, refused);
  if (!entries.ok()) return entries.status();
  syncer::Listing listing;
  if (*entries) {
    listing.fresh = true;
    listing.entries.assign((*entries)->begin(), (*entries)->end());
  }
  return listing;
}

Status File::StopMonitor(const std::shared_ptr<syncer::Profile>& profile) {
  if (!profile) return Status::Error("no profile to stop monitoring " + filepath_ + " for");
  return stopWatcherRecursive(profile.get());
}

Status File::stopWatcherRecursive(const syncer::Profile* profile) {
  // The registry knows every watched folder below, also those already gone from the disk, so a
  // profile whose folder was removed or cannot be read still stops for good.
  Status result;
  for (const std::string& folder : watching().below(filepath_)) {
    if (Status s = watching().remove(profile, folder); !s.ok() && result.ok()) result = s;
  }
  if (Status s = watching().remove(profile, *this); !s.ok() && result.ok()) result = s;
  return result;
}

}  // namespace brinmoor::local
