#include "app/retry.h"

#include <condition_variable>
#include <utility>

#include "local/local_entry.h"
#include "log/activity_log.h"
#include "remote/remote_entry.h"
#include "remote/remote_poller.h"
#include "util/executor.h"
#include "util/periods.h"
#include "util/timer.h"

namespace brinmoor::app {

namespace {

util::Timers& retryTimers() {
  // Never destroyed: the retry task may still wait while the process ends.
  static util::Executor* executor = new util::Executor(1);
  static util::Timers* timers = new util::Timers(*executor);
  return *timers;
}

}  // namespace

void waitRetryPeriod() {
  struct Wake {
    std::mutex mu;
    std::condition_variable due;
    bool fired = false;  // Guarded by mu.
  };
  auto wake = std::make_shared<Wake>();
  retryTimers().After(util::RetryWait(), [wake] {
    std::lock_guard lock(wake->mu);
    wake->fired = true;
    wake->due.notify_all();
  });
  std::unique_lock lock(wake->mu);
  wake->due.wait(lock, [&] { return wake->fired; });
}

namespace {

EntryBuilders programEntries() {
  EntryBuilders builders;
  builders.local = [](const std::string& path) -> Result<std::shared_ptr<syncer::Syncer>> {
    return std::shared_ptr<syncer::Syncer>(local::File::New(path));
  };
  builders.remote = [](const syncer::Syncer& stored) -> Result<std::shared_ptr<syncer::Syncer>> {
    const auto* entry = dynamic_cast<const remote::File*>(&stored);
    if (!entry) return Status::Error("Not a remote entry: " + stored.ID());
    Result<std::shared_ptr<remote::File>> fresh = remote::File::New(entry->Client(), entry->URL());
    if (!fresh) return fresh.status();
    return std::shared_ptr<syncer::Syncer>(std::move(*fresh));
  };
  return builders;
}

}  // namespace

const EntryBuilders& ProgramEntries() {
  static const EntryBuilders* program = new EntryBuilders(programEntries());
  return *program;
}

EntryBuilders EntriesFor(const syncer::Profile& profile) {
  EntryBuilders builders = ProgramEntries();
  if (profile.NewLocal) {
    builders.local = [build = profile.NewLocal](
                         const std::string& path) -> Result<std::shared_ptr<syncer::Syncer>> {
      return build(path);
    };
  }
  return builders;
}

Status reconcile(syncer::Profile& profile, const std::shared_ptr<syncer::Syncer>& local,
                 const std::shared_ptr<syncer::Syncer>& remote, const EntryBuilders& builders) {
  Status synced = profile.Sync(local, remote);
  const bool conflictPossible = profile.ConflictResolution == syncer::kRenameOlder &&
                                local->Exists() && !local->IsDir() && remote->Exists() &&
                                !remote->IsDir() && local->Modified() != remote->Modified();
  if (!synced.ok() || !conflictPossible) return synced;
  Result<std::shared_ptr<syncer::Syncer>> freshLocal = builders.local(local->ID());
  if (!freshLocal) return freshLocal.status();
  Result<std::shared_ptr<syncer::Syncer>> freshRemote = builders.remote(*remote);
  if (!freshRemote) return freshRemote.status();
  return profile.Sync(*freshLocal, *freshRemote);
}

syncRetry::syncRetry(std::shared_ptr<syncer::Profile> profile,
                     std::shared_ptr<syncer::Syncer> local, std::shared_ptr<syncer::Syncer> remote,
                     std::string logType, Status originalError, EntryBuilders builders)
    : profile_(std::move(profile)),
      local_(std::move(local)),
      remote_(std::move(remote)),
      logType_(std::move(logType)),
      originalError_(std::move(originalError)),
      builders_(std::move(builders)) {}

std::string syncRetry::describe() const {
  return remote_->ID() + " and " + local_->ID();
}

Status syncRetry::retry() {
  waitRetryPeriod();

  Result<std::shared_ptr<syncer::Syncer>> local = builders_.local(local_->ID());
  if (!local) {
    log::New("Error building local syncer " + local_->ID() +
                 " for retying error: " + local.status().text(),
             log::kLocal);
    return local.status();
  }
  (*local)->SetDeleted(local_->Deleted());

  Result<std::shared_ptr<syncer::Syncer>> remote = builders_.remote(*remote_);
  if (!remote) {
    log::New("Error building remote syncer " + remote_->ID() +
                 " for retying error: " + remote.status().text(),
             log::kRemote);
    return remote.status();
  }
  (*remote)->SetDeleted(remote_->Deleted());

  Status synced = reconcile(*profile_, *local, *remote, builders_);
  // A profile stopped meanwhile has nobody left to carry the pair out.
  if (synced.ok() || synced.Is(syncer::kProfileStopped)) return Status();
  if (++retryCount_ < kMaxRetries) return synced;
  log::New("Error with syncing " + (*remote)->ID() + " and " + (*local)->ID() +
               " retrying.  Error: " + synced.text() + "\n",
           logType_);
  // The pair leaves the queue, but not the profile's mind: its trees are compared again later.
  profile_->RequestRescan();
  return Status();
}

RetryQueue::PollerControl RetryQueue::RemotePoller() {
  return PollerControl{remote::PauseWatcher, remote::ResumeWatcher};
}

RetryQueue::RetryQueue(std::size_t capacity, PollerControl poller)
    : queue_(capacity), poller_(std::move(poller)) {}

bool RetryQueue::Submit(std::shared_ptr<retrier> pair) {
  if (queue_.TrySend(pair)) return true;
  if (queue_.closed()) return false;
  if (runner_.load() == std::this_thread::get_id()) {
    // The room this thread would wait for is made by this thread alone.
    log::New("The retry queue is full; not retrying " + pair->describe(), log::kBoth);
    return false;
  }
  return queue_.Send(std::move(pair));
}

void RetryQueue::putBack(std::shared_ptr<retrier> pair) {
  if (queue_.TrySend(pair) || queue_.closed()) return;
  std::lock_guard lock(heldMu_);
  held_ = std::move(pair);
}

std::shared_ptr<retrier> RetryQueue::next() {
  {
    std::lock_guard lock(heldMu_);
    // The put-back moves in as soon as there is room; while the queue stays full it is tried
    // next, so it never waits for a place that the submitters keep taking.
    if (held_ && !queue_.TrySend(held_)) return std::exchange(held_, nullptr);
    held_ = nullptr;
  }
  std::optional<std::shared_ptr<retrier>> pair = queue_.Receive();
  return pair ? std::move(*pair) : nullptr;
}

void RetryQueue::Run() {
  runner_.store(std::this_thread::get_id());
  while (std::shared_ptr<retrier> pair = next()) {
    if (poller_.pause) poller_.pause();
    if (Status retried = pair->retry(); !retried.ok()) putBack(std::move(pair));
    if (poller_.resume) poller_.resume();
  }
  runner_.store(std::thread::id{});
  std::lock_guard lock(endMu_);
  finished_ = true;
  ended_.notify_all();
}

bool RetryQueue::WaitUntilEnded(std::chrono::milliseconds timeout) {
  std::unique_lock lock(endMu_);
  return ended_.wait_for(lock, timeout, [&] { return finished_; });
}

void RetryQueue::Close() {
  queue_.Close();
}

std::size_t RetryQueue::Pending() const {
  std::lock_guard lock(heldMu_);
  return queue_.size() + (held_ ? 1 : 0);
}

RetryQueue& retryQueue() {
  // Never destroyed: handlers may still submit while the process ends.
  static RetryQueue* queue = new RetryQueue();
  return *queue;
}

void retryPoll() {
  static std::once_flag started;
  std::call_once(started, [] { std::thread([] { retryQueue().Run(); }).detach(); });
}

void CloseRetryQueue() {
  retryQueue().Close();
}

}  // namespace brinmoor::app
