#include "syncer/deletion_guard.h"

#include <algorithm>
#include <utility>

#include "log/activity_log.h"
#include "syncer/activity.h"
#include "syncer/sync_base.h"
#include "syncer/sync_count.h"
#include "util/executor.h"
#include "util/periods.h"

namespace brinmoor::syncer {

namespace {

using Clock = util::Timers::Clock;

// A burst has ended when no deletion came for this long.
Clock::duration quietPeriod() {
  return std::max<Clock::duration>(util::SettlePeriod(), std::chrono::seconds(1));
}

// A trickle of deletions is judged after this long all the same.
Clock::duration longestBurst() {
  return util::SettlePeriod() * 10;
}

std::string files(std::size_t n) {
  return std::to_string(n) + (n == 1 ? " file" : " files");
}

}  // namespace

DeletionGuard::Pass DeletionGuard::take(const std::string& localID) {
  std::lock_guard lock(mu_);
  auto found = passes_.find(localID);
  if (found == passes_.end()) return Pass::kNone;
  Pass pass = found->second;
  passes_.erase(found);
  return pass;
}

DeletionGuard::~DeletionGuard() {
  release(held_);
}

void DeletionGuard::hold(const std::shared_ptr<Profile>& profile, std::shared_ptr<Syncer> local,
                         std::shared_ptr<Syncer> remote, std::size_t count, bool onServer) {
  std::lock_guard lock(mu_);
  std::string id = local->ID();
  // The same deletion decided again (a poll reports a folder at every pass) waits once.
  if (held_.contains(id)) return;
  syncing.start(profileID_);
  Activity::Program().Add(profileID_, Work::kHeld);
  const Clock::time_point now = Clock::now();
  if (held_.empty()) first_ = now;
  last_ = now;
  held_.emplace(std::move(id), Held{std::move(local), std::move(remote), count, onServer});
  if (!armed_) arm(profile, quietPeriod());
}

// Requires mu_.
void DeletionGuard::arm(const std::shared_ptr<Profile>& profile, Clock::duration delay) {
  armed_ = true;
  std::weak_ptr<Profile> weak = profile;
  util::Timers::Shared().After(delay, [this, weak] {
    // Timers run short jobs only; the roots are looked at on the reconcile pool.
    util::Executor::Reconciles().Post([this, weak] { due(weak); });
  });
}

void DeletionGuard::due(const std::weak_ptr<Profile>& weak) {
  std::shared_ptr<Profile> profile = weak.lock();
  // The guard lives in the profile: without the profile there is nothing left to guard.
  if (!profile) return;
  Burst burst;
  {
    std::lock_guard lock(mu_);
    const Clock::time_point now = Clock::now();
    const Clock::duration quiet = quietPeriod();
    if (now - last_ < quiet && now - first_ < longestBurst()) {
      arm(profile, quiet - (now - last_));
      return;
    }
    armed_ = false;
    burst = std::move(held_);
    held_.clear();
  }
  decide(profile, std::move(burst));
}

void DeletionGuard::decide(const std::shared_ptr<Profile>& profile, Burst burst) {
  if (burst.empty()) return;
  if (!profile->stoppedError().ok()) return release(burst);

  // A vanished root explains every deletion below it: none of them is passed on.
  Result<EntryState> local = profile->Local->Current();
  if (!local || !local->exists || !local->isDir) {
    release(burst);
    profile->pauseForRoot(PauseReason::kLocalFolderMissing,
                          local ? "is missing" : "cannot be read: " + local.status().text());
    return;
  }
  Result<EntryState> remote = profile->Remote->Current();
  if (!remote) {
    // The server cannot say whether its folder is there; the burst waits for a better moment.
    std::lock_guard lock(mu_);
    for (auto& [id, held] : burst) {
      // One decided again meanwhile is held once, and counted once.
      if (!held_.try_emplace(id, std::move(held)).second) {
        syncing.stop(profileID_);
        Activity::Program().Remove(profileID_, Work::kHeld);
      }
    }
    last_ = Clock::now();
    if (!armed_) arm(profile, util::RetryWait());
    return;
  }
  if (!remote->exists || !remote->isDir) {
    release(burst);
    profile->pauseForRoot(PauseReason::kServerFolderMissing);
    return;
  }

  std::size_t onServer = 0;
  std::size_t onLocal = 0;
  for (const auto& [id, held] : burst) (held.onServer ? onServer : onLocal) += held.files;
  DeletionMode mode;
  std::size_t recent = 0;
  {
    std::lock_guard lock(mu_);
    mode = std::exchange(mode_, DeletionMode::kAsk);
    const Clock::time_point since = Clock::now() - longestBurst();
    std::erase_if(admitted_, [&](const auto& item) { return item.second.when < since; });
    for (const auto& [id, held] : burst) admitted_.erase(id);
    for (const auto& [id, earlier] : admitted_) recent += earlier.files;
  }
  // Judged with what went lately, against the files there were before it went.
  const std::size_t total = onServer + onLocal + recent;
  const std::size_t known = profile->base().Files() + recent;
  if (mode == DeletionMode::kAsk && total >= kMassDeletionFloor && total * 2 > known) {
    std::string where;
    if (onServer > 0) where = files(onServer) + " on the server";
    if (onLocal > 0)
      where += (where.empty() ? "" : " and ") + files(onLocal) + " in the local folder";
    std::string detail = "Deleting " + where + " (of " + files(known) +
                         ") waits for your confirmation: go on, or restore the deleted files";
    log::New("Sync profile " + profile->Name + ": " + detail, log::kBoth, profile->Name);
    profile->pause(PauseReason::kMassDeletion, detail);
    // Held until the pause is known, so the profile is never shown in step in between.
    release(burst);
    return;
  }

  const Pass pass = mode == DeletionMode::kRestore ? Pass::kRestore : Pass::kDelete;
  std::vector<std::pair<std::shared_ptr<Syncer>, std::shared_ptr<Syncer>>> pairs;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, held] : burst) {
      passes_[id] = pass;
      pairs.emplace_back(held.local, held.remote);
    }
    // A burst the user confirmed counts against nothing that follows it.
    if (mode == DeletionMode::kAsk) {
      for (const auto& [id, held] : burst) admitted_[id] = Admitted{Clock::now(), held.files};
    }
  }
  profile->dispatch(std::move(pairs));
  release(burst);
}

void DeletionGuard::release(Burst& burst) {
  for (std::size_t i = 0; i < burst.size(); ++i) syncing.stop(profileID_);
  Activity::Program().Remove(profileID_, Work::kHeld, static_cast<int>(burst.size()));
  burst.clear();
}

void DeletionGuard::drop() {
  Burst burst;
  {
    std::lock_guard lock(mu_);
    burst = std::move(held_);
    held_.clear();
    passes_.clear();
  }
  release(burst);
}

}  // namespace brinmoor::syncer
