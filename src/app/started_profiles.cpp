#include "app/started_profiles.h"

#include <utility>

namespace brinmoor::app {

StartedProfiles::Change::Change(StartedProfiles* table, std::vector<std::string> ids,
                                std::uint64_t ticket,
                                std::vector<std::shared_ptr<syncer::Profile>> earlier)
    : table_(table), ids_(std::move(ids)), ticket_(ticket), earlier_(std::move(earlier)) {}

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
    Slot& slot = slots_[id];
    ++slot.stopping;
    if (slot.instance) earlier.push_back(std::exchange(slot.instance, nullptr));
    slot.started = false;
  }
  return Change(this, std::move(ids), ticket, std::move(earlier));
}

Status StartedProfiles::Finish(Change& change, const Commit& commit,
                               std::shared_ptr<syncer::Profile> running) {
  if (change.table_ == nullptr || change.ids_.empty()) return Status();
  change.table_ = nullptr;
  std::lock_guard lock(mu_);
  Slot& primary = slots_[change.ids_.front()];
  const bool overtaken = primary.committed > change.ticket_;
  Status committed = commit ? commit(overtaken) : Status();
  if (committed.ok() && !overtaken) {
    primary.committed = change.ticket_;
    primary.instance = std::move(running);
    primary.started = false;
  }
  for (const std::string& id : change.ids_) --slots_[id].stopping;
  const syncer::Profile* mine = committed.ok() && !overtaken ? primary.instance.get() : nullptr;
  Status started = startReady(change.ids_, mine);
  return committed.ok() ? started : committed;
}

std::shared_ptr<syncer::Profile> StartedProfiles::Instance(const std::string& id) const {
  std::lock_guard lock(mu_);
  auto it = slots_.find(id);
  return it == slots_.end() ? nullptr : it->second.instance;
}

void StartedProfiles::end(Change& change) {
  change.table_ = nullptr;
  std::lock_guard lock(mu_);
  for (const std::string& id : change.ids_) --slots_[id].stopping;
  (void)startReady(change.ids_, nullptr);
}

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
      if (slot.instance.get() == running) result = s;
      if (!s.ok()) slot.instance.reset();
    }
    // Only a slot no change is using may go: a change that began earlier still needs the
    // ticket of the one that committed.
    if (slot.stopping == 0 && !slot.instance) slots_.erase(it);
  }
  return result;
}

}  // namespace brinmoor::app
