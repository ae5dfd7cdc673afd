#include "app/retry.h"

#include <condition_variable>
#include <map>
#include <set>
#include <utility>

#include "app/failed_items.h"
#include "app/plain_errors.h"
#include "brinmoorclient/fault.h"
#include "local/local_entry.h"
#include "log/activity_log.h"
#include "platform/file_path.h"
#include "remote/remote_entry.h"
#include "remote/remote_poller.h"
#include "syncer/activity.h"
#include "syncer/change_item.h"
#include "syncer/profile.h"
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

namespace {

// The profiles whose waiting pairs the user asked to try now, and when.
struct Hurries {
  std::mutex mu;
  std::condition_variable woken;
  // An entry stays after it has ended a wait, so further pairs of the same profile that were
  // already waiting at that moment skip their waits too.
  std::map<std::string, std::chrono::steady_clock::time_point> at;  // Guarded by mu.
};

Hurries& hurries() {
  static auto* registry = new Hurries;
  return *registry;
}

}  // namespace

void waitRetryPeriod(const std::string& profileID, std::chrono::steady_clock::time_point since) {
  // Shared with the timer callback because a hurry can end the wait first; the timer then still
  // fires and needs a flag that outlives this call.
  auto fired = std::make_shared<bool>(false);  // Guarded by hurries().mu.
  retryTimers().After(util::RetryWait(), [fired] {
    std::lock_guard lock(hurries().mu);
    *fired = true;
    hurries().woken.notify_all();
  });
  Hurries& registry = hurries();
  std::unique_lock lock(registry.mu);
  registry.woken.wait(lock, [&] {
    if (*fired) return true;
    auto hurried = registry.at.find(profileID);
    // Comparing with `since` lets a hurry count once per pair. With since = 0 s and a hurry at 2 s
    // the wait ends at once; if that try fails at 3 s, since becomes 3 s and the old hurry no
    // longer shortens the next wait.
    return hurried != registry.at.end() && hurried->second >= since;
  });
}

void RetryNow(const std::string& profileID) {
  std::lock_guard lock(hurries().mu);
  hurries().at[profileID] = std::chrono::steady_clock::now();
  // Wakes every waiter, as the condition variable is shared by the profiles; each one checks its
  // own profile's entry again.
  hurries().woken.notify_all();
}

namespace {

EntryBuilders programEntries() {
  EntryBuilders builders;
  builders.local = [](const std::string& path) -> Result<std::shared_ptr<syncer::Syncer>> {
    return std::shared_ptr<syncer::Syncer>(local::File::New(path));
  };
  builders.remote = [](const syncer::Syncer& stored) -> Result<std::shared_ptr<syncer::Syncer>> {
    // The cast gives null for any other kind of entry, which becomes an error status here. The
    // stored entry is needed for its Client, which an identity string alone could not supply.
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
    // The function is copied into the builder, so the builder does not depend on `profile` staying
    // alive.
    builders.local = [build = profile.NewLocal](
                         const std::string& path) -> Result<std::shared_ptr<syncer::Syncer>> {
      return build(path);
    };
  }
  return builders;
}

namespace {

bool decidedOnOldFacts(const Status& synced) {
  return synced.Is(syncer::kTargetChanged) || synced.Is(syncer::kSourceChanged) ||
         synced.Is(syncer::kListedChanged);
}

}  // namespace

Status SyncDecidingAgain(syncer::Profile& profile, const std::shared_ptr<syncer::Syncer>& local,
                         const std::shared_ptr<syncer::Syncer>& remote,
                         const EntryBuilders& builders) {
  Status synced = profile.Sync(local, remote);
  if (!decidedOnOldFacts(synced)) return synced;
  Result<std::shared_ptr<syncer::Syncer>> freshLocal = builders.local(local->ID());
  if (!freshLocal) return synced;
  Result<std::shared_ptr<syncer::Syncer>> freshRemote = builders.remote(*remote);
  if (!freshRemote) return synced;
  // What a monitor saw go stays seen, as in a retry.
  (*freshLocal)->SetDeleted(local->Deleted());
  (*freshRemote)->SetDeleted(remote->Deleted());
  return profile.Sync(*freshLocal, *freshRemote);
}

syncRetry::syncRetry(std::shared_ptr<syncer::Profile> profile,
                     std::shared_ptr<syncer::Syncer> local, std::shared_ptr<syncer::Syncer> remote,
                     std::string logType, Status originalError, EntryBuilders builders,
                     std::chrono::steady_clock::time_point began)
    : profile_(std::move(profile)),
      local_(std::move(local)),
      remote_(std::move(remote)),
      logType_(std::move(logType)),
      originalError_(std::move(originalError)),
      builders_(std::move(builders)),
      since_(began) {}

std::string syncRetry::describe() const {
  return remote_->ID() + " and " + local_->ID();
}

// The root is recognised by its identity, not by an empty path. Otherwise a leading slash is added
// where it is lacking: "docs/a.txt" becomes "/docs/a.txt".
std::string ShownPath(const syncer::Profile& profile, const syncer::Syncer& local) {
  if (profile.Local && local.ID() == profile.Local->ID()) return "/";
  std::string path = platform::ToSlash(local.Path(profile));
  return path.empty() || path.front() != '/' ? "/" + path : path;
}

void NoteOutcome(const syncer::Profile& profile, const syncer::Syncer& local, const Status& synced,
                 std::optional<base::Time> nextTry) {
  const std::string id = profile.ID();
  syncer::Activity& activity = syncer::Activity::Program();
  // A stopped profile clears the item like a success, but does not count as an answer from the
  // server.
  if (synced.ok() || synced.Is(syncer::kProfileStopped)) {
    FailedItems& failed = FailedItems::Program();
    failed.Resolved(id, local.ID());
    if (synced.ok()) activity.ServerAnswered(id);
    // A folder's compare hands out a pair for every name either side holds in it; an item
    // below it whose name neither holds any more (its file deleted, alone or with its folder)
    // would otherwise never be reconciled again and keep the profile out of step for good.
    const std::string folder = ShownPath(profile, local);
    if (synced.ok() && local.Exists() && local.IsDir() && failed.AnyBelow(id, folder)) {
      // Only a listing that succeeded may resolve items: an empty set from a failed one would look
      // as if every name were gone.
      if (Result<std::vector<std::shared_ptr<syncer::Syncer>>> entries = local.List(); entries) {
        std::set<std::string> present;
        for (const std::shared_ptr<syncer::Syncer>& entry : *entries) present.insert(entry->Name());
        failed.ResolvedBelow(id, folder, present);
      }
    }
    return;
  }
  const Status& cause = RawCause(synced);
  if (brinmoorclient::IsUnreachable(brinmoorclient::FaultOf(cause))) {
    activity.ServerFailed(id, cause);
  }
  FailedItems::Program().Failed(id, local.ID(), ShownPath(profile, local), synced, nextTry);
}

base::Time NextRetryEstimate(std::size_t ahead) {
  // One full period for each pair ahead plus the pair's own: with a 5 s wait and 2 pairs ahead, 15
  // s from now.
  return base::Now() + std::chrono::duration_cast<std::chrono::nanoseconds>(
                           util::RetryWait() * static_cast<long>(ahead + 1));
}

Status syncRetry::dropIfStopped() {
  Status stopped = profile_->stoppedError();
  if (!stopped.ok()) NoteOutcome(*profile_, *local_, stopped, std::nullopt);
  return stopped;
}

Status syncRetry::retry() {
  // A profile stopped (paused, edited or deleted) has nobody left to carry the pair out. Its
  // entries are not built either: entries that cannot be built do not count as an attempt, so the
  // pair of a profile that is gone would be tried for ever, listing its item again each time.
  if (!dropIfStopped().ok()) return Status();
  const std::string id = profile_->ID();
  FailedItems::Program().Due(id, local_->ID(), NextRetryEstimate(0));
  waitRetryPeriod(id, since_);
  if (!dropIfStopped().ok()) return Status();
  // A "try again now" that comes while this attempt runs may be too late for it: the next wait
  // counts from the attempt's start, so such a request still ends it.
  const auto began = std::chrono::steady_clock::now();

  Result<std::shared_ptr<syncer::Syncer>> local = builders_.local(local_->ID());
  if (!local) {
    log::New("Error building local syncer " + local_->ID() +
                 " for retying error: " + local.status().text(),
             log::kLocal, profile_->Name);
    NoteOutcome(*profile_, *local_, local.status(), NextRetryEstimate(retryQueue().Pending()));
    since_ = began;
    return local.status();
  }
  (*local)->SetDeleted(local_->Deleted());

  Result<std::shared_ptr<syncer::Syncer>> remote = builders_.remote(*remote_);
  if (!remote) {
    log::New("Error building remote syncer " + remote_->ID() +
                 " for retying error: " + remote.status().text(),
             log::kRemote, profile_->Name);
    NoteOutcome(*profile_, *local_, remote.status(), NextRetryEstimate(retryQueue().Pending()));
    since_ = began;
    return remote.status();
  }
  (*remote)->SetDeleted(remote_->Deleted());

  Status synced = SyncDecidingAgain(*profile_, *local, *remote, builders_);
  since_ = began;
  // A profile stopped meanwhile has nobody left to carry the pair out.
  if (synced.ok() || synced.Is(syncer::kProfileStopped)) {
    NoteOutcome(*profile_, *local_, synced, std::nullopt);
    return Status();
  }
  if (++retryCount_ < kMaxRetries) {
    NoteOutcome(*profile_, *local_, synced, NextRetryEstimate(retryQueue().Pending()));
    return synced;
  }
  log::New("Error with syncing " + (*remote)->ID() + " and " + (*local)->ID() +
               " retrying.  Error: " + synced.text() + "\n",
           logType_, profile_->Name);
  // The pair leaves the queue, but not the profile's mind: its trees are compared again later,
  // and the item stays listed until that compare reconciles it.
  NoteOutcome(*profile_, *local_, synced, NextRetryEstimate(1));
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
  // Tells a closed queue from a full one, so the log entry below is written only for lack of room.
  if (queue_.closed()) return false;
  if (runner_.load() == std::this_thread::get_id()) {
    // The room this thread would wait for is made by this thread alone.
    log::New("The retry queue is full; not retrying " + pair->describe(), log::kBoth,
             pair->profileName());
    return false;
  }
  // Blocks until there is room; closing the queue meanwhile ends the wait.
  return queue_.Send(std::move(pair));
}

void RetryQueue::putBack(std::shared_ptr<retrier> pair) {
  // On a closed queue the pair is let go, so after Close a failing pair gets no further try.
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
  // Called without heldMu_, since it can block for long and Pending needs that lock. An empty
  // result means closed and drained; it becomes null and ends Run.
  std::optional<std::shared_ptr<retrier>> pair = queue_.Receive();
  return pair ? std::move(*pair) : nullptr;
}

void RetryQueue::Run() {
  // Set before the first pair is taken, so a Submit made from inside a retry is recognised as the
  // task's own.
  runner_.store(std::this_thread::get_id());
  while (std::shared_ptr<retrier> pair = next()) {
    if (poller_.pause) poller_.pause();
    if (Status retried = pair->retry(); !retried.ok()) putBack(std::move(pair));
    if (poller_.resume) poller_.resume();
  }
  // A default id equals no running thread's, so later submitters are not mistaken for the task.
  runner_.store(std::thread::id{});
  std::lock_guard lock(endMu_);
  finished_ = true;
  ended_.notify_all();
}

bool RetryQueue::WaitUntilEnded(std::chrono::milliseconds timeout) {
  std::unique_lock lock(endMu_);
  // The predicate makes this return at once when Run ended before the call.
  return ended_.wait_for(lock, timeout, [&] { return finished_; });
}

void RetryQueue::Close() {
  queue_.Close();
}

std::size_t RetryQueue::Pending() const {
  // next() moves the held pair into the queue under this same lock, so the pair is never counted
  // twice or missed during the move.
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
  // The thread can be detached because the queue it uses is never destroyed.
  std::call_once(started, [] { std::thread([] { retryQueue().Run(); }).detach(); });
}

void CloseRetryQueue() {
  retryQueue().Close();
}

}  // namespace brinmoor::app
