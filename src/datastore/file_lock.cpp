#include "datastore/file_lock.h"

#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <system_error>

#include "platform/os_error.h"
#include "util/timer.h"

namespace brinmoor::datastore {
namespace {

using Clock = std::chrono::steady_clock;

// How often a lock held by another process is tried again.
constexpr std::chrono::milliseconds kPollInterval{100};

constexpr std::string_view kLockOp = "lock store";

// One wait for the lock, shared by the waiting caller and the timer callbacks that poll.
struct Attempt {
  // The caller's file; it outlives every poll, because the caller waits for the last one.
  platform::LockableFile* file;
  Clock::time_point deadline;
  std::mutex mu;
  std::condition_variable finished;
  bool done = false;   // Guarded by mu.
  bool taken = false;  // Guarded by mu; false on time-out or failure.
  Status error;        // Guarded by mu; the failure of the last try, if it failed.
};

void poll(const std::shared_ptr<Attempt>& attempt) {
  Result<bool> taken = attempt->file->TryLock(kLockOp);
  Clock::time_point now = Clock::now();
  if (taken.ok() && !*taken && now < attempt->deadline) {
    auto delay = std::min<Clock::duration>(kPollInterval, attempt->deadline - now);
    util::Timers::Shared().After(delay, [attempt] { poll(attempt); });
    return;
  }
  std::lock_guard lock(attempt->mu);
  attempt->done = true;
  attempt->taken = taken.ok() && *taken;
  attempt->error = taken.status();
  attempt->finished.notify_all();
}

// The store's folder, read as UTF-8 also where the system's narrow paths are not (Windows).
std::filesystem::path folderOf(const std::string& path) {
  std::u8string_view utf8(reinterpret_cast<const char8_t*>(path.data()), path.size());
  return std::filesystem::path(utf8).parent_path();
}

std::string textOf(const std::filesystem::path& path) {
  std::u8string utf8 = path.u8string();
  return std::string(utf8.begin(), utf8.end());
}

std::string waitText(std::chrono::milliseconds wait) {
  if (wait.count() % 1000 == 0) return std::to_string(wait.count() / 1000) + " seconds";
  return std::to_string(wait.count()) + " milliseconds";
}

}  // namespace

Result<FileLock> FileLock::Acquire(const std::string& path, std::chrono::milliseconds wait) {
  Result<platform::LockableFile> opened = platform::LockableFile::Open(path, "open store");
  if (!opened.ok()) {
    std::filesystem::path folder = folderOf(path);
    std::error_code ignored;
    if (opened.status().Is(platform::kNotExist) && !folder.empty() &&
        !std::filesystem::exists(folder, ignored)) {
      return Status::Error(
          platform::kNotExist,
          "Error opening the store " + path + ": the folder " + textOf(folder) + " does not exist");
    }
    return opened.status();
  }
  FileLock file(std::move(opened).value());

  Result<bool> taken = file.file_.TryLock(kLockOp);
  if (!taken.ok()) return taken.status();
  if (!*taken && wait.count() > 0) {
    auto attempt = std::make_shared<Attempt>();
    attempt->file = &file.file_;
    attempt->deadline = Clock::now() + wait;
    util::Timers::Shared().After(std::min<Clock::duration>(kPollInterval, wait),
                                 [attempt] { poll(attempt); });
    std::unique_lock lock(attempt->mu);
    attempt->finished.wait(lock, [&] { return attempt->done; });
    if (!attempt->error.ok()) return attempt->error;
    taken = attempt->taken;
  }
  if (!*taken) {
    return Status::Error(kLockTimeout, "Error opening the store " + path +
                                           ": another running instance of the program holds it "
                                           "(waited " +
                                           waitText(wait) + ")");
  }
  return file;
}

}  // namespace brinmoor::datastore
