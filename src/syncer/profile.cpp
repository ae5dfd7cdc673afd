#include "syncer/profile.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "platform/file_path.h"
#include "syncer/activity.h"
#include "syncer/change_item.h"
#include "syncer/change_queue.h"
#include "syncer/change_worker.h"
#include "syncer/deletion_guard.h"
#include "syncer/sync_base.h"
#include "syncer/sync_count.h"
#include "syncer/target_looks.h"
#include "util/job_group.h"
#include "util/periods.h"
#include "util/timer.h"

namespace brinmoor::syncer {

namespace {

// A burst of changes beyond this slows the reporting monitors down instead of growing the queue.
constexpr std::size_t kQueueCapacity = 200;

// A folder's changes wait for one look at the folder when at least this many of them are
// waiting or running; fewer are looked at one by one, which costs less than listing a folder.
constexpr std::size_t kSharedLookFrom = 4;

// What a pair will likely move once decided: the one side's file where the other has none, the
// newer file where both differ. A guess for the progress shown, never used to decide.
std::int64_t likelyBytes(const Syncer& local, const Syncer& remote) {
  const bool localFile = local.Exists() && !local.IsDir();
  const bool remoteFile = remote.Exists() && !remote.IsDir();
  if (localFile && !remote.Exists()) return local.Size();
  if (remoteFile && !local.Exists()) return remote.Size();
  if (localFile && remoteFile && local.Modified() != remote.Modified()) {
    return local.Modified() > remote.Modified() ? local.Size() : remote.Size();
  }
  return 0;
}

// The last owner of a profile may be one of the profile's own threads (a worker dropping the
// record it has just carried out, or the initial sync dropping its hold); a thread cannot wait
// for itself, so that one is let go and ends on its own.
void finish(std::thread& thread) {
  if (!thread.joinable()) return;
  if (thread.get_id() == std::this_thread::get_id()) {
    thread.detach();
  } else {
    thread.join();
  }
}

}  // namespace

struct Profile::State {
  mutable std::mutex mu;
  // Null until Start; closed by Stop and by the destructor. The workers hold their own
  // reference, so they never reach into a destroyed profile.
  std::shared_ptr<ChangeQueue> changes;  // Guarded by mu.
  std::vector<std::thread> workers;      // Guarded by mu.
  std::thread initialSync;               // Guarded by mu.
  mutable TargetLooks looks;
  // Made on first use, once the roots (and so the identity) are set.
  std::once_flag made;
  std::unique_ptr<SyncBase> base;
  std::unique_ptr<DeletionGuard> guard;
  std::atomic<bool> paused{false};
  // Rounds of compares: the first at Start, one more for each rescan.
  std::mutex compareMu;
  std::uint64_t round = 1;                        // Guarded by compareMu.
  std::map<std::string, std::uint64_t> compared;  // Guarded by compareMu; round of each folder.
  // The rescan still to come after a failure, if any; its flag is cleared by whichever of its
  // timer and a rescan asked for meanwhile comes first, which also ends its count as a retry.
  std::shared_ptr<std::atomic<bool>> rescanArmed;  // Guarded by compareMu.
};

Profile::Profile() : state_(std::make_unique<State>()) {}

Profile::~Profile() {
  std::shared_ptr<ChangeQueue> changes;
  std::vector<std::thread> workers;
  std::thread initialSync;
  {
    std::lock_guard lock(state_->mu);
    changes = state_->changes;
    workers = std::move(state_->workers);
    initialSync = std::move(state_->initialSync);
  }
  // Every queued or running record holds the profile, so the queue is empty and idle by now;
  // closing it ends the workers.
  if (changes) changes->Close();
  for (std::thread& worker : workers) finish(worker);
  finish(initialSync);
}

std::string Profile::ID() const {
  return (Local ? Local->ID() : std::string()) + "_" + (Remote ? Remote->ID() : std::string());
}

Status Profile::Start() {
  if (!Local) return Status::Error("Local sync starting point not set.");
  if (!Remote) return Status::Error("Remote sync starting point not set.");
  std::shared_ptr<Profile> self = shared_from_this();

  std::lock_guard lock(state_->mu);
  if (state_->changes) return Status::Error("Sync profile " + Name + " is already started");
  auto changes = std::make_shared<ChangeQueue>(kQueueCapacity);
  state_->changes = changes;
  // The workers run long transfers, so they have threads of their own rather than places on
  // the shared executor.
  const int workers = std::clamp(Transfers, kMinTransfers, kMaxTransfers);
  auto staged = std::make_shared<StagedChanges>(*changes, ID());
  for (int i = 0; i < workers; ++i) {
    state_->workers.emplace_back(
        [changes, staged, id = ID()] { RunChanges(*changes, *staged, id); });
  }
  // The initial sync compares the two roots and, level by level, the whole trees below them, so
  // whatever changed while the profile did not run is found. It goes through the pair handler,
  // which retries it when it fails (a server that does not answer at this moment); on a thread
  // of its own it keeps no pool thread waiting.
  // Until the first compare has handed out its pairs the profile is not known to be in step.
  WorkToken comparing(ID(), Work::kPairs);
  state_->initialSync = std::thread([self, comparing = std::move(comparing)]() mutable {
    self->reconcilePair(self->Local, self->Remote);
    comparing.Release();
    self.reset();
  });
  return Status();
}

Status Profile::Stop() {
  std::shared_ptr<Profile> self = shared_from_this();
  if (Local) {
    if (Status stopped = Local->StopMonitor(self); !stopped.ok()) return stopped;
  }
  if (Remote) {
    if (Status stopped = Remote->StopMonitor(self); !stopped.ok()) return stopped;
  }
  std::shared_ptr<ChangeQueue> changes;
  {
    std::lock_guard lock(state_->mu);
    changes = state_->changes;
  }
  if (changes) changes->Close();
  guard().drop();
  return Status();
}

SyncBase& Profile::base() const {
  std::call_once(state_->made, [this] {
    state_->base = std::make_unique<SyncBase>(ID());
    state_->guard = std::make_unique<DeletionGuard>(ID(), Deletions);
  });
  return *state_->base;
}

DeletionGuard& Profile::guard() const {
  (void)base();
  return *state_->guard;
}

void Profile::pause(PauseReason reason, const std::string& detail) {
  if (state_->paused.exchange(true)) return;
  guard().drop();
  if (OnPause) OnPause(shared_from_this(), reason, detail);
}

void Profile::pauseForRoot(PauseReason reason, const std::string& how) {
  const bool local = reason == PauseReason::kLocalFolderMissing;
  pause(reason, (local ? "The local folder " + Local->ID() : "The server folder " + Remote->ID()) +
                    " " + how);
}

void Profile::dispatch(
    std::vector<std::pair<std::shared_ptr<Syncer>, std::shared_ptr<Syncer>>> pairs) {
  if (pairs.empty()) return;
  struct Batch {
    explicit Batch(std::string id) : counted(std::move(id)) {}
    SyncCountGuard counted;  // Until the last pair has been reconciled.
    std::vector<std::pair<std::shared_ptr<Syncer>, std::shared_ptr<Syncer>>> pairs;
    // One for each pair until it has been reconciled: what is left to do, for the page.
    std::vector<WorkToken> left;
  };
  auto batch = std::make_shared<Batch>(ID());
  batch->pairs = std::move(pairs);
  batch->left.reserve(batch->pairs.size());
  for (const auto& [local, remote] : batch->pairs) {
    batch->left.emplace_back(ID(), Work::kPairs, likelyBytes(*local, *remote));
  }
  // A few jobs per folder, enough to keep the profile's workers busy: they carry the changes
  // out anyway, and other folders and profiles share the pool, of which this profile holds a
  // bounded part.
  const std::size_t jobs = static_cast<std::size_t>(std::max(4, Transfers));
  util::PostBounded(util::BoundedByKey::Reconciles(), ID(), batch->pairs.size(), jobs,
                    [batch, self = shared_from_this()](std::size_t i) {
                      {
                        PairScope deciding(batch->left[i]);
                        self->reconcilePair(batch->pairs[i].first, batch->pairs[i].second);
                      }
                      batch->left[i].Release();
                    });
}

void Profile::reconcilePair(const std::shared_ptr<Syncer>& local,
                            const std::shared_ptr<Syncer>& remote) {
  if (OnPair) {
    OnPair(shared_from_this(), local, remote);
  } else {
    (void)Sync(local, remote);
  }
}

bool Profile::compareDue(const std::string& folderID) const {
  std::lock_guard lock(state_->compareMu);
  auto seen = state_->compared.find(folderID);
  return seen == state_->compared.end() || seen->second < state_->round;
}

void Profile::compared(const std::string& folderID) {
  std::lock_guard lock(state_->compareMu);
  state_->compared[folderID] = state_->round;
}

void Profile::RequestRescan() {
  if (!stoppedError().ok()) return;
  auto armed = std::make_shared<std::atomic<bool>>(true);
  {
    std::lock_guard lock(state_->compareMu);
    if (state_->rescanArmed) return;
    state_->rescanArmed = armed;
  }
  // Until the rescan runs, something failed that is still to be done.
  Activity::Program().Add(ID(), Work::kRetrying);
  std::weak_ptr<Profile> weak = weak_from_this();
  util::Timers::Shared().After(util::RetryWait() * 2, [weak, armed, id = ID()] {
    util::Executor::Reconciles().Post([weak, armed, id] {
      if (!armed->exchange(false)) return;  // a rescan asked for meanwhile has done it
      std::shared_ptr<Profile> self = weak.lock();
      if (self) {
        self->rescan();
      } else {
        Activity::Program().Remove(id, Work::kRetrying);
      }
    });
  });
}

void Profile::RescanNow() {
  if (!stoppedError().ok()) return;
  std::shared_ptr<std::atomic<bool>> armed;
  {
    std::lock_guard lock(state_->compareMu);
    ++state_->round;
    armed = std::exchange(state_->rescanArmed, nullptr);
  }
  dispatch({{Local, Remote}});
  // This compare is also the one a failure was waiting for: the profile no longer waits to retry.
  if (armed && armed->exchange(false)) Activity::Program().Remove(ID(), Work::kRetrying);
}

void Profile::RescanNowIfAsked() {
  {
    std::lock_guard lock(state_->compareMu);
    if (!state_->rescanArmed) return;
  }
  RescanNow();
}

void Profile::rescan() {
  {
    std::lock_guard lock(state_->compareMu);
    state_->rescanArmed = nullptr;
    ++state_->round;
  }
  // The compare dispatched below counts as work before the rescan stops counting as a retry.
  if (stoppedError().ok()) dispatch({{Local, Remote}});
  Activity::Program().Remove(ID(), Work::kRetrying);
}

Result<ChangeDone> Profile::write(std::shared_ptr<Syncer> from, std::shared_ptr<Syncer> to) {
  return submit(kWriteChange, std::move(from), std::move(to));
}

Result<ChangeDone> Profile::deleteEntry(std::shared_ptr<Syncer> s) {
  return submit(kDeleteChange, nullptr, std::move(s));
}

Result<ChangeDone> Profile::rename(std::shared_ptr<Syncer> s) {
  return submit(kRenameChange, nullptr, std::move(s));
}

Result<ChangeDone> Profile::createDir(std::shared_ptr<Syncer> from, std::shared_ptr<Syncer> to) {
  return submit(kCreateDirChange, std::move(from), std::move(to));
}

std::size_t Profile::PendingChanges() const {
  std::lock_guard lock(state_->mu);
  return state_->changes ? state_->changes->waiting() : 0;
}

std::size_t Profile::RunningChanges() const {
  std::lock_guard lock(state_->mu);
  return state_->changes ? state_->changes->running() : 0;
}

std::size_t Profile::changesUnderWay(const std::string& path) const {
  std::lock_guard lock(state_->mu);
  return state_->changes ? state_->changes->onScope(path) : 0;
}

Result<EntryState> Profile::currentTarget(const changeItem& item) const {
  std::shared_ptr<ChangeQueue> changes;
  {
    std::lock_guard lock(state_->mu);
    changes = state_->changes;
  }
  if (!changes || item.folder.empty() || changes->inFolder(item.folder) < kSharedLookFrom) {
    return item.to->Current();
  }
  return state_->looks.Look(*item.to, item.folder, item.decided, changes->oldestDecided());
}

Result<ChangeDone> Profile::submit(int changeType, std::shared_ptr<Syncer> from,
                                   std::shared_ptr<Syncer> to) {
  Result<std::shared_ptr<changeItem>> item = submitItem(changeType, std::move(from), std::move(to));
  if (!item) return item.status();
  return (*item)->done;
}

Result<std::shared_ptr<changeItem>> Profile::submitItem(int changeType,
                                                        std::shared_ptr<Syncer> from,
                                                        std::shared_ptr<Syncer> to) {
  std::shared_ptr<ChangeQueue> changes;
  {
    std::lock_guard lock(state_->mu);
    changes = state_->changes;
  }
  if (!changes) return Status::Error(kProfileStopped, "Sync profile " + Name + " is not started");

  auto item = std::make_shared<changeItem>();
  item->changeType = changeType;
  item->from = std::move(from);
  item->to = std::move(to);
  item->profile = shared_from_this();
  item->done = std::make_shared<util::Rendezvous<Status>>();
  const bool root =
      (Local && item->to->ID() == Local->ID()) || (Remote && item->to->ID() == Remote->ID());
  if (!root) item->scope = platform::ToSlash(item->to->Path(*this));
  item->folder = item->to->FolderID();
  item->decided = ChangeQueue::Clock::now();
  const std::int64_t bytes = item->bytes();
  PairScope::Queued(ID(), bytes);
  // Waits while the queue is full; a queue closed before or during the wait refuses the record.
  if (!changes->Send(item)) {
    Activity::Program().Remove(ID(), Work::kQueued, 1, bytes);
    return Status::Error(kProfileStopped, "Sync profile " + Name + " is stopped");
  }
  return item;
}

Status Profile::stoppedError() const {
  std::shared_ptr<ChangeQueue> changes;
  {
    std::lock_guard lock(state_->mu);
    changes = state_->changes;
  }
  if (!changes) return Status::Error(kProfileStopped, "Sync profile " + Name + " is not started");
  if (changes->closed())
    return Status::Error(kProfileStopped, "Sync profile " + Name + " is stopped");
  return Status();
}

Status Profile::run(Result<ChangeDone> submitted) {
  if (!submitted) return submitted.status();
  return (*submitted)->Take();
}

Status Profile::runAndNote(Result<ChangeDone> submitted,
                           const std::function<void(const Status&)>& note) {
  if (!submitted) {
    note(submitted.status());
    return submitted.status();
  }
  Status result = (*submitted)->Hold();
  note(result);
  (*submitted)->Release();
  return result;
}

}  // namespace brinmoor::syncer
