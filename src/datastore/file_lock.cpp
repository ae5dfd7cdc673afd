#include "datastore/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>

#include "platform/os_error.h"
#include "util/timer.h"

namespace brinmoor::datastore {
namespace {

using Clock = std::chrono::steady_clock;

// How often a lock held by another process is tried again.
constexpr std::chrono::milliseconds kPollInterval{100};

// One wait for the lock, shared by the waiting caller and the timer callbacks that poll.
struct Attempt {
  int fd;
  Clock::time_point deadline;
  std::mutex mu;
  std::condition_variable finished;
  bool done = false;  // Guarded by mu.
  int error = 0;      // Guarded by mu; 0 when the lock was taken, EWOULDBLOCK on time-out.
};

// 0 when taken, EWOULDBLOCK while another process holds it, else the failure's errno.
int tryLock(int fd) {
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return 0;
    if (errno != EINTR) return errno;
  }
}

void poll(const std::shared_ptr<Attempt>& attempt) {
  int err = tryLock(attempt->fd);
  Clock::time_point now = Clock::now();
  if (err == EWOULDBLOCK && now < attempt->deadline) {
    auto delay = std::min<Clock::duration>(kPollInterval, attempt->deadline - now);
    util::Timers::Shared().After(delay, [attempt] { poll(attempt); });
    return;
  }
  std::lock_guard lock(attempt->mu);
  attempt->done = true;
  attempt->error = err;
  attempt->finished.notify_all();
}

std::string waitText(std::chrono::milliseconds wait) {
  if (wait.count() % 1000 == 0) return std::to_string(wait.count() / 1000) + " seconds";
  return std::to_string(wait.count()) + " milliseconds";
}

}  // namespace

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

// Closing the descriptor releases the lock; close is never retried on EINTR.
FileLock::~FileLock() {
  if (fd_ >= 0) ::close(fd_);
}

Result<FileLock> FileLock::Acquire(const std::string& path, std::chrono::milliseconds wait) {
  FileLock file(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666));
  if (file.fd_ < 0) {
    int err = errno;
    std::filesystem::path folder = std::filesystem::path(path).parent_path();
    std::error_code ignored;
    if (err == ENOENT && !folder.empty() && !std::filesystem::is_directory(folder, ignored)) {
      return Status::Error(platform::kNotExist, "Error opening the store " + path +
                                                    ": the folder " + folder.string() +
                                                    " does not exist");
    }
    return platform::ErrnoStatus("open store", path, err);
  }

  int err = tryLock(file.fd_);
  if (err == EWOULDBLOCK && wait.count() > 0) {
    auto attempt = std::make_shared<Attempt>();
    attempt->fd = file.fd_;
    attempt->deadline = Clock::now() + wait;
    util::Timers::Shared().After(std::min<Clock::duration>(kPollInterval, wait),
                                 [attempt] { poll(attempt); });
    std::unique_lock lock(attempt->mu);
    attempt->finished.wait(lock, [&] { return attempt->done; });
    err = attempt->error;
  }
  if (err == EWOULDBLOCK) {
    return Status::Error(kLockTimeout, "Error opening the store " + path +
                                           ": another running instance of the program holds it "
                                           "(waited " +
                                           waitText(wait) + ")");
  }
  if (err != 0) return platform::ErrnoStatus("lock store", path, err);
  return file;
}

}  // namespace brinmoor::datastore
