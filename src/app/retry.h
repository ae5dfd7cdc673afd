// The retry of failed reconciliations. A change handler whose Sync failed puts the pair on the
// retry queue; the retry task takes one pair at a time, pauses the remote poller, waits the
// retry period (util::RetryWait, five seconds), builds both entries afresh from the current
// state of their sides (carrying only the deletion marks over) and calls Sync again. A pair gets
// at most three such attempts; after the third failure it is written to the activity log once
// and dropped. A pair whose entries cannot be built is put back without counting an attempt.
// The pair of a profile that has been stopped is dropped before its wait and after it, its
// failed item let go, without building anything.
//
// The queue holds 100 pairs and a submitter waits while it is full. Only the retry task itself
// must never wait, since the room it waits for would be made by no one else: the pair it puts
// back after a failed try waits beside the queue when the queue is full (one pair at most, tried
// next), and a submission from the task's own thread that finds no room is refused and written
// to the activity log. Resuming the poller only asks the poller's thread for a pass, so no
// handler runs on the task. Closing the queue (on the way out of the process) refuses later
// submissions without blocking; the task ends once it has taken every pair queued before the
// close.
//
// Threading: Submit and Close from any thread; Run on the one retry task.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/status.h"
#include "syncer/profile.h"
#include "syncer/syncer.h"
#include "util/channel.h"

namespace brinmoor::app {

inline constexpr std::size_t kRetryCapacity = 100;
// Attempts of the retry task per pair, besides the handler's own first one.
inline constexpr int kMaxRetries = 3;

class retrier {
 public:
  virtual ~retrier() = default;
  // Tries again. An error puts the retrier back at the end of the queue; success drops it.
  virtual Status retry() = 0;
  // What is retried, for the activity log.
  virtual std::string describe() const { return "a change"; }
  // The name of the profile it belongs to, for the activity log; empty when none.
  virtual std::string profileName() const { return std::string(); }
};

// How a retry builds the fresh entries of a pair: the local one from the stored entry's
// identity (its full path), the remote one from the stored entry's own Client and path.
struct EntryBuilders {
  std::function<Result<std::shared_ptr<syncer::Syncer>>(const std::string& path)> local;
  std::function<Result<std::shared_ptr<syncer::Syncer>>(const syncer::Syncer& stored)> remote;
};

// The program's builders: local::File::New and remote::File::New.
const EntryBuilders& ProgramEntries();

// The builders for the pairs of `profile`: the program's, with the profile's NewLocal for the
// local entries when it has one.
EntryBuilders EntriesFor(const syncer::Profile& profile);

// Reconciles the pair. A change it decided that was refused because its source or target
// changed after the decision (or a file to be written back that is no longer as listed) failed
// on old facts, not on a fault: the pair is decided once more at once, from entries built afresh
// with `builders`, rather than listed as failed until the retries' turn comes. Once only, so a
// file that keeps changing waits for the retries.
Status SyncDecidingAgain(syncer::Profile& profile, const std::shared_ptr<syncer::Syncer>& local,
                         const std::shared_ptr<syncer::Syncer>& remote,
                         const EntryBuilders& builders);

// One pair waiting to be tried again.
class syncRetry final : public retrier {
 public:
  // `logType` is the activity-log type word of the side that reported the change ("local" or
  // "remote"); `originalError` the error of the first failed Sync, which began at `began` (a
  // "try again now" since then ends the first wait).
  syncRetry(std::shared_ptr<syncer::Profile> profile, std::shared_ptr<syncer::Syncer> local,
            std::shared_ptr<syncer::Syncer> remote, std::string logType, Status originalError,
            EntryBuilders builders = ProgramEntries(),
            std::chrono::steady_clock::time_point began = std::chrono::steady_clock::now());

  Status retry() override;
  std::string describe() const override;
  std::string profileName() const override { return profile_->Name; }

  // Failed retries so far.
  int retryCount() const { return retryCount_; }
  const Status& originalError() const { return originalError_; }

 private:
  // When the profile has been stopped: its error, after the pair's item has been let go.
  Status dropIfStopped();

  std::shared_ptr<syncer::Profile> profile_;
  std::shared_ptr<syncer::Syncer> local_;
  std::shared_ptr<syncer::Syncer> remote_;
  std::string logType_;
  Status originalError_;
  int retryCount_ = 0;
  EntryBuilders builders_;
  // The wait before the next try counts from here; a hurry of the profile after it ends the wait.
  std::chrono::steady_clock::time_point since_;
};

// The path of a pair's local entry below its profile's root, slash-separated ("/" for the root).
std::string ShownPath(const syncer::Profile& profile, const syncer::Syncer& local);

// Notes a reconciliation's outcome for the page: a success resolves the pair's failed item and
// tells that the server answered; a failure lists the item with `nextTry`, and a server that
// could not be reached marks the profile's server as failing.
void NoteOutcome(const syncer::Profile& profile, const syncer::Syncer& local, const Status& synced,
                 std::optional<base::Time> nextTry);

// When the next try of a pair with `ahead` pairs before it will likely come.
base::Time NextRetryEstimate(std::size_t ahead);

// Waits the retry period on timers of the retry's own, so handlers that fill every thread of
// the shared executor cannot hold up the wait after which the queue is emptied. The wait of a
// pair of `profileID` ends early when RetryNow for that profile comes after `since`.
void waitRetryPeriod(const std::string& profileID, std::chrono::steady_clock::time_point since);

// The pairs of the profile waiting for a retry are tried without waiting further: the one being
// waited for at once, the others as soon as the retry task takes them.
void RetryNow(const std::string& profileID);

class RetryQueue {
 public:
  // What the task does around each retry; by default the remote poller's pause and resume.
  struct PollerControl {
    std::function<void()> pause;
    std::function<void()> resume;
  };
  static PollerControl RemotePoller();

  explicit RetryQueue(std::size_t capacity = kRetryCapacity, PollerControl poller = RemotePoller());
  RetryQueue(const RetryQueue&) = delete;
  RetryQueue& operator=(const RetryQueue&) = delete;

  // Queues a pair, waiting while the queue is full. False when the queue is closed, and when the
  // queue is full and the caller is the retry task itself (an activity-log entry says so); the
  // pair is then dropped.
  bool Submit(std::shared_ptr<retrier> pair);

  // The retry task: takes pairs until the queue has been closed and emptied. Run it once, on a
  // thread that is not an executor job.
  void Run();

  // Refuses further pairs and wakes every waiting submitter; the task ends after the pairs that
  // were queued before.
  void Close();

  // Pairs waiting, in the queue and beside it.
  std::size_t Pending() const;

  // Waits until Run has returned (after Close); false when `timeout` passed first.
  bool WaitUntilEnded(std::chrono::milliseconds timeout);

 private:
  std::shared_ptr<retrier> next();
  void putBack(std::shared_ptr<retrier> pair);

  util::Channel<std::shared_ptr<retrier>> queue_;
  PollerControl poller_;
  std::atomic<std::thread::id> runner_{};
  mutable std::mutex heldMu_;
  // The task's put-back that found the queue full; the only pair ever kept beside the queue.
  std::shared_ptr<retrier> held_;  // Guarded by heldMu_.
  std::mutex endMu_;
  std::condition_variable ended_;
  bool finished_ = false;  // Guarded by endMu_.
};

// The program's retry queue, made on first use and kept until the process ends.
RetryQueue& retryQueue();

// Starts the retry task of the program's queue on a thread of its own; later calls do nothing.
void retryPoll();

// Closes the program's retry queue (on the way out of the process).
void CloseRetryQueue();

}  // namespace brinmoor::app
