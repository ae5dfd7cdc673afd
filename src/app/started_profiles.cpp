/*
 * Keeps one slot per identity and decides when its instance may start. Begin and Withdraw take an
 * instance out, raise the slot's stopping count and hand back a Change. Finish, or the Change's
 * destructor through end, lowers the count again and lets startReady start what no longer has a
 * stop pending. Tickets from one counter order the changes, so a slow change cannot replace what a
 * later one committed. StartIfIdle goes round this cycle and gives way to it.
 */
#include "app/started_profiles.h"

#include <utility>

namespace brinmoor::app {

// Returns at the first stop that succeeds; after a third failure the caller is not told.
void StopInstance(const std::shared_ptr<syncer::Profile>& instance) {
  constexpr int kTries = 3;
  for (int i = 0; i < kTries; ++i) {
    if (instance->Stop().ok()) return;
  }
}

StartedProfiles::Change::Change(StartedProfiles* table, std::vector<std::string> ids,
                                std::uint64_t ticket,
                                std::vector<std::shared_ptr<syncer::Profile>> earlier)
    : table_(table), ids_(std::move(ids)), ticket_(ticket), earlier_(std::move(earlier)) {}

// The moved-from change loses its table pointer, so its destructor does not lower the stopping
// counts a second time.
StartedProfiles::Change::Change(Change&& other) noexcept
    : table_(std::exchange(other.table_, nullptr)),
      ids_(std::move(other.ids_)),
      ticket_(other.ticket_),
      earlier_(std::move(other.earlier_)) {}

StartedProfiles::Change::~Change() {
  if (table_ != nullptr) table_->end(*this);
}

StartedProfiles& StartedProfiles::Program() {
  // Never destroyed: profiles may still be saved while the process ends.
  static auto* table = new StartedProfiles;
  return *table;
}

StartedProfiles::Change StartedProfiles::Begin(std::vector<std::string> ids) {
  std::vector<std::shared_ptr<syncer::Profile>> earlier;
  std::lock_guard lock(mu_);
  const std::uint64_t ticket = ++nextTicket_;
  for (const std::string& id : ids) {
    // Creates the slot for an identity not seen before, so the stopping count holds back other
    // starts even where nothing ran.
    Slot& slot = slots_[id];
    ++slot.stopping;
    if (slot.instance) earlier.push_back(std::exchange(slot.instance, nullptr));
    slot.started = false;
  }
  return Change(this, std::move(ids), ticket, std::move(earlier));
}

Status StartedProfiles::Finish(Change& change, const Commit& commit,
                               std::shared_ptr<syncer::Profile> running) {
  // A change already finished or moved from is answered with success, and commit is not run.
  if (change.table_ == nullptr || change.ids_.empty()) return Status();
  change.table_ = nullptr;
  std::lock_guard lock(mu_);
  Slot& primary = slots_[change.ids_.front()];
  // Say A began with ticket 1 and B with 2. If B commits first, committed is 2, so A finds 2 > 1
  // and leaves B's instance in place; if A ends first, B replaces A's instance before it was ever
  // started.
  const bool overtaken = primary.committed > change.ticket_;
  Status committed = commit ? commit(overtaken) : Status();
  if (committed.ok() && !overtaken) {
    primary.committed = change.ticket_;
    primary.instance = std::move(running);
    primary.started = false;
  }
  // Done after a failed commit too, or the identities would stay blocked for good.
  for (const std::string& id : change.ids_) --slots_[id].stopping;
  // Read from the slot because running has been moved from, and before startReady, which may erase
  // the slot.
  const syncer::Profile* mine = committed.ok() && !overtaken ? primary.instance.get() : nullptr;
  Status started = startReady(change.ids_, mine);
  return committed.ok() ? started : committed;
}

std::shared_ptr<syncer::Profile> StartedProfiles::Instance(const std::string& id) const {
  std::lock_guard lock(mu_);
  auto it = slots_.find(id);
  return it == slots_.end() ? nullptr : it->second.instance;
}

std::optional<StartedProfiles::Change> StartedProfiles::Withdraw(
    const std::string& id, const std::shared_ptr<syncer::Profile>& instance) {
  std::lock_guard lock(mu_);
  auto it = slots_.find(id);
  if (it == slots_.end() || !instance || it->second.instance != instance) return std::nullopt;
  Slot& slot = it->second;
  // No change is under way here (every change takes the instance out when it begins), so this
  // one counts as committed: a restart that read the record before it yields.
  ++slot.stopping;
  slot.started = false;
  slot.committed = ++nextTicket_;
  std::vector<std::shared_ptr<syncer::Profile>> earlier{std::exchange(slot.instance, nullptr)};
  // The move into the optional empties this temporary; otherwise its destructor would call end and
  // lock mu_ again while it is held here.
  return Change(this, {id}, slot.committed, std::move(earlier));
}

std::uint64_t StartedProfiles::Moment() const {
  std::lock_guard lock(mu_);
  return nextTicket_;
}

std::set<std::string> StartedProfiles::Busy() const {
  std::lock_guard lock(mu_);
  return busyLocked("");
}

std::set<std::string> StartedProfiles::busyLocked(const std::string& except) const {
  std::set<std::string> busy;
  for (const auto& [id, slot] : slots_) {
    if (id != except && (slot.instance || slot.stopping > 0)) busy.insert(id);
  }
  return busy;
}

Result<bool> StartedProfiles::StartIfIdle(const std::string& id, std::uint64_t since,
                                          const Admit& admit,
                                          std::shared_ptr<syncer::Profile> instance) {
  std::lock_guard lock(mu_);
  auto it = slots_.find(id);
  if (it != slots_.end()) {
    const Slot& slot = it->second;
    // With since at 5, a slot committed at 6 makes the restart yield, while one committed at 5
    // does not.
    if (slot.instance || slot.stopping > 0 || slot.committed > since) return false;
  }
  if (admit) {
    Result<bool> admitted = admit(busyLocked(id));
    if (!admitted || !*admitted) return admitted;
  }
  // The slot is made only after admit agreed, so a refused restart leaves no empty slot behind.
  Slot& slot = slots_[id];
  slot.committed = ++nextTicket_;
  if (Status s = instance->Start(); !s.ok()) {
    slots_.erase(id);
    return s;
  }
  slot.instance = std::move(instance);
  slot.started = true;
  return true;
}

void StartedProfiles::SetStartFailed(StartFailed handler) {
  std::lock_guard lock(mu_);
  startFailed_ = std::move(handler);
}

// Leaves committed alone, so an abandoned change never overtakes another, yet it may release an
// instance that was waiting for it.
void StartedProfiles::end(Change& change) {
  change.table_ = nullptr;
  std::lock_guard lock(mu_);
  for (const std::string& id : change.ids_) --slots_[id].stopping;
  (void)startReady(change.ids_, nullptr);
}

// Requires mu_, which both callers hold.
Status StartedProfiles::startReady(const std::vector<std::string>& ids,
                                   const syncer::Profile* running) {
  Status result;
  for (const std::string& id : ids) {
    auto it = slots_.find(id);
    if (it == slots_.end()) continue;
    Slot& slot = it->second;
    if (slot.stopping == 0 && slot.instance && !slot.started) {
      slot.started = true;
      Status s = slot.instance->Start();
      if (slot.instance.get() == running) {
        result = s;
      } else if (!s.ok() && startFailed_) {
        startFailed_(id, s);
      }
      // An instance that failed to start is dropped, so the identity no longer counts as busy.
      if (!s.ok()) slot.instance.reset();
    }
    // Only a slot no change is using may go: a change that began earlier still needs the
    // ticket of the one that committed.
    if (slot.stopping == 0 && !slot.instance) slots_.erase(it);
  }
  return result;
}

}  // namespace brinmoor::app
