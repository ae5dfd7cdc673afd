#include "app/restarts.h"

#include <algorithm>
#include <utility>

#include "datastore/store.h"
#include "log/activity_log.h"

namespace brinmoor::app {
namespace {

// Starts ask the server and may wait on it for as long as a request may take; a few threads let
// the others go on beside a slow one, without a thread per profile.
constexpr std::size_t kStartThreads = 8;

std::string pausedWord(syncer::PauseReason reason) {
  switch (reason) {
    case syncer::PauseReason::kLocalFolderMissing:
      return kStateLocalFolderMissing;
    case syncer::PauseReason::kServerFolderMissing:
      return kStateServerFolderMissing;
    case syncer::PauseReason::kMassDeletion:
      break;
  }
  return kStateAwaitingConfirmation;
}

std::string failedWord(const Status& error) {
  if (error.Is(kLocalRootMissing)) return kStateLocalFolderMissing;
  if (error.Is(kServerRootMissing)) return kStateServerFolderMissing;
  return kStateRetrying;
}

// The pause that speaks for `id` while `running` is its instance in the table (may be null):
// one of that instance, or of the one a pause took out of the table. That of an instance a save
// replaced says nothing.
template <class Pausings>
auto speaking(Pausings& pausings, const std::string& id,
              const std::shared_ptr<syncer::Profile>& running) -> decltype(&pausings.front()) {
  for (auto& pausing : pausings) {
    if (pausing.id == id &&
        (running != nullptr ? pausing.instance == running : pausing.withdrawn)) {
      return &pausing;
    }
  }
  return nullptr;
}

}  // namespace

Restarts& Restarts::Program() {
  // Never destroyed: timers and pauses may still come while the process ends.
  static auto* restarts = new Restarts(StartedProfiles::Program(), kStartThreads);
  return *restarts;
}

Restarts::Restarts(StartedProfiles& table, std::size_t threads) : table_(table), pool_(threads) {
  table_.SetStartFailed([this](const std::string& id, const Status& error) {
    // Called under the table's lock: the bookkeeping and the log entry wait for the pool.
    pool_.Post([this, id, error] {
      std::optional<std::string> entry;
      {
        std::lock_guard lock(mu_);
        Entry& failed = renew(id);
        failed.wait = util::Duration::zero();
        entry = failedLocked(id, failed, error);
      }
      if (!entry) return;
      Result<profileStore> record = getProfile(id);
      log::New(*entry, log::kBoth, record ? record->Name : std::string());
    });
  });
}

void Restarts::StartStored(const std::vector<profileStore>& records) {
  for (const profileStore& record : records) {
    if (record.Active) Wake(record.ID);
  }
}

void Restarts::Saved(const profileStore& record, const std::string& oldID, const Status& started) {
  const std::string& id = record.ID;
  // An instance that was to start after another change but failed is gone from the table; so is
  // one that a later save or delete took out. Either way the stored record decides again.
  const bool runs = record.Active && started.ok() && table_.Instance(id) != nullptr;
  std::optional<std::string> logEntry;
  std::uint64_t wake = 0;
  std::vector<std::pair<std::string, std::uint64_t>> held;
  {
    std::lock_guard lock(mu_);
    if (!oldID.empty() && oldID != id) {
      dropLocked(oldID);
    }
    if (!record.Active) {
      dropLocked(id);
    } else if (!started.ok()) {
      // Saved again, it counts from the first wait again.
      Entry& entry = renew(id);
      entry.wait = util::Duration::zero();
      logEntry = failedLocked(id, entry, started);
    } else if (runs) {
      auto it = entries_.find(id);
      if (it != entries_.end() && it->second.failing) {
        logEntry = "Sync profile " + record.Name + " started";
      }
      dropLocked(id);
    } else {
      Entry& entry = renew(id);
      entry.word = kStateStarting;
      wake = entry.generation;
    }
    // The save may have let go of folders that another profile waits for.
    held = wakeHeldLocked();
  }
  if (wake != 0) post(id, wake);
  for (const auto& [waiting, generation] : held) post(waiting, generation);
  if (logEntry) log::New(*logEntry, log::kBoth, record.Name);
}

void Restarts::Wake(const std::string& id) {
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(mu_);
    Entry& entry = renew(id);
    entry.word = kStateStarting;
    // A fresh start: should it fail, the waits count from the first again.
    entry.wait = util::Duration::zero();
    generation = entry.generation;
  }
  post(id, generation);
}

void Restarts::Deleted(const std::string& id) {
  std::vector<std::pair<std::string, std::uint64_t>> held;
  {
    std::lock_guard lock(mu_);
    dropLocked(id);
    held = wakeHeldLocked();
  }
  for (const auto& [waiting, generation] : held) post(waiting, generation);
}

void Restarts::Paused(const std::shared_ptr<syncer::Profile>& instance, syncer::PauseReason reason,
                      const std::string& detail) {
  // The engine may call from one of its own threads while it holds locks of its own, and
  // stopping the instance waits for the monitors: the pool does it. The word is known now,
  // though; the generations move only once the stop is done, so a save or a restart under way
  // meanwhile still counts as the later event.
  {
    std::lock_guard lock(mu_);
    pausing_.push_back(Pausing{instance->ID(), instance, pausedWord(reason), detail});
  }
  pool_.Post([this, instance, reason, detail] { pause(instance, reason, detail); });
}

Status Restarts::Confirm(const std::string& id, syncer::DeletionMode deletions) {
  const std::shared_ptr<syncer::Profile> running = table_.Instance(id);
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(mu_);
    // The page asks as soon as it reads the word; the answer then waits for the stop to end.
    if (Pausing* pausing = speaking(pausing_, id, running);
        pausing != nullptr && pausing->word == kStateAwaitingConfirmation) {
      if (pausing->answer) {
        return Status::Error(kNotAwaiting, "This sync profile is not waiting for a confirmation");
      }
      pausing->answer = deletions;
      return Status();
    }
    auto it = entries_.find(id);
    if (it == entries_.end() || it->second.word != kStateAwaitingConfirmation) {
      return Status::Error(kNotAwaiting, "This sync profile is not waiting for a confirmation");
    }
    Entry& entry = renew(id);
    entry.word = kStateStarting;
    entry.detail.clear();
    entry.deletions = deletions;
    generation = entry.generation;
  }
  post(id, generation);
  return Status();
}

ProfileState Restarts::State(const profileStore& record) const {
  if (!record.Active) return ProfileState{kStateInactive, "", std::nullopt};
  const std::shared_ptr<syncer::Profile> instance = table_.Instance(record.ID);
  const bool runs = instance != nullptr;
  std::lock_guard lock(mu_);
  if (const Pausing* pausing = speaking(pausing_, record.ID, instance)) {
    return ProfileState{pausing->answer ? kStateStarting : pausing->word,
                        pausing->answer ? "" : pausing->detail, std::nullopt};
  }
  auto it = entries_.find(record.ID);
  if (it == entries_.end() || (runs && it->second.word == kStateStarting)) {
    return ProfileState{runs ? kStateRunning : kStateStarting, "", std::nullopt};
  }
  return ProfileState{it->second.word, it->second.detail, it->second.nextTry, it->second.error};
}

Restarts::Entry& Restarts::renew(const std::string& id) {
  Entry& entry = entries_[id];
  if (entry.timer != 0) (void)util::Timers::Shared().Cancel(entry.timer);
  entry.timer = 0;
  entry.nextTry.reset();
  entry.generation = ++nextGeneration_;
  return entry;
}

void Restarts::dropLocked(const std::string& id) {
  renew(id);
  entries_.erase(id);
}

void Restarts::scheduleLocked(const std::string& id, Entry& entry) {
  entry.nextTry = base::Now() + std::chrono::duration_cast<std::chrono::nanoseconds>(entry.wait);
  const std::uint64_t generation = entry.generation;
  entry.timer =
      util::Timers::Shared().After(entry.wait, [this, id, generation] { post(id, generation); });
}

std::optional<std::string> Restarts::failedLocked(const std::string& id, Entry& entry,
                                                  const Status& error) {
  entry.word = failedWord(error);
  entry.detail = error.text();
  entry.error = error;
  entry.failing = true;
  entry.wait = entry.wait == util::Duration::zero()
                   ? util::FirstRestartWait()
                   : std::min<util::Duration>(entry.wait * 2, kLongestRestartWait);
  scheduleLocked(id, entry);
  if (error.text() == entry.lastLogged) return std::nullopt;
  entry.lastLogged = error.text();
  return "Error starting profile: " + error.text();
}

std::set<std::string> Restarts::keepingPlaceLocked() const {
  std::set<std::string> keeping;
  for (const auto& [id, entry] : entries_) {
    if (entry.holdsPlace) keeping.insert(id);
  }
  for (const Pausing& pausing : pausing_) keeping.insert(pausing.id);
  return keeping;
}

std::vector<std::pair<std::string, std::uint64_t>> Restarts::wakeHeldLocked() {
  ++released_;
  std::vector<std::pair<std::string, std::uint64_t>> held;
  for (auto& [id, entry] : entries_) {
    if (!entry.error.Is(kHeldBack)) continue;
    renew(id);
    entry.word = kStateStarting;
    entry.wait = util::Duration::zero();
    held.emplace_back(id, entry.generation);
  }
  return held;
}

void Restarts::post(const std::string& id, std::uint64_t generation) {
  pool_.Post([this, id, generation] { attempt(id, generation); });
}

void Restarts::attempt(const std::string& id, std::uint64_t generation) {
  auto current = [&]() -> Entry* {
    auto it = entries_.find(id);
    return it != entries_.end() && it->second.generation == generation ? &it->second : nullptr;
  };
  auto forget = [&] {
    std::lock_guard lock(mu_);
    if (current() != nullptr) entries_.erase(id);
  };
  std::uint64_t releasedBefore = 0;
  {
    std::lock_guard lock(mu_);
    Entry* entry = current();
    if (entry == nullptr) return;
    entry->word = kStateStarting;
    entry->timer = 0;
    entry->nextTry.reset();
    releasedBefore = released_;
  }
  // Taken before the record is read: a save or delete committed after it wins over this start.
  const std::uint64_t since = table_.Moment();
  Result<profileStore> stored = getProfile(id);
  if (!stored && stored.status().Is(datastore::kNotFound)) return forget();
  if (stored && !stored->Active) return forget();

  // Besides the table's, the profiles that keep their place whatever the store's order says;
  // this one among them when it paused itself. Read after the table: a pause is noted here
  // before its instance leaves the table, so one that moves meanwhile is seen in one or the other.
  auto keepingPlace = [&] {
    std::lock_guard lock(mu_);
    return keepingPlaceLocked();
  };
  Result<bool> started = false;
  if (!stored) {
    started = stored.status();
  } else if (Status apart = checkRunsAlone(*stored, table_.Busy(), keepingPlace()); !apart.ok()) {
    // Tried again like any start that fails, and at once after a save or delete of any
    // profile: once the other one is switched off, deleted or moved, this one starts.
    started = apart;
  } else {
    profileStore record = *stored;
    Result<std::shared_ptr<syncer::Profile>> built = record.makeProfile();
    if (!built) {
      started = built.status();
    } else {
      {
        std::lock_guard lock(mu_);
        Entry* entry = current();
        if (entry == nullptr) return;
        (*built)->Deletions = entry->deletions;
      }
      started = table_.StartIfIdle(
          id, since,
          [&](const std::set<std::string>& busy) -> Result<bool> {
            {
              std::lock_guard lock(mu_);
              if (current() == nullptr) return false;
            }
            Result<profileStore> now = getProfile(id);
            if (!now.ok() || !(*now == *stored)) return false;
            // Another profile over the same tree may have started since the first look.
            if (Status late = checkRunsAlone(*stored, busy, keepingPlace()); !late.ok()) {
              return late;
            }
            return true;
          },
          *built);
    }
  }

  std::optional<std::string> logEntry;
  std::uint64_t again = 0;
  {
    std::lock_guard lock(mu_);
    Entry* entry = current();
    if (entry == nullptr) return;
    if (!started && started.status().Is(kHeldBack) && released_ != releasedBefore) {
      // A save or delete came after this restart looked at the others and found this entry not
      // yet held back, so its wake passed it by: it looks again at once rather than after a wait.
      again = renew(id).generation;
    } else if (!started) {
      logEntry = failedLocked(id, *entry, started.status());
    } else if (*started) {
      if (entry->failing) logEntry = "Sync profile " + stored->Name + " started";
      entries_.erase(id);
    }
  }
  if (again != 0) post(id, again);
  if (logEntry) log::New(*logEntry, log::kBoth, stored ? stored->Name : std::string());
}

void Restarts::pause(const std::shared_ptr<syncer::Profile>& instance, syncer::PauseReason reason,
                     const std::string& detail) {
  const std::string id = instance->ID();
  auto asked = [&] {  // Requires mu_.
    return std::find_if(pausing_.begin(), pausing_.end(),
                        [&](const Pausing& pausing) { return pausing.instance == instance; });
  };
  std::optional<StartedProfiles::Change> change = table_.Withdraw(id, instance);
  // A pause of an instance that a save or delete replaced already changes nothing.
  if (!change) {
    std::lock_guard lock(mu_);
    if (auto it = asked(); it != pausing_.end()) pausing_.erase(it);
    return;
  }
  {
    std::lock_guard lock(mu_);
    if (auto it = asked(); it != pausing_.end()) it->withdrawn = true;
  }
  StopInstance(instance);
  change.reset();
  std::uint64_t confirmed = 0;
  std::vector<std::pair<std::string, std::uint64_t>> held;
  {
    std::lock_guard lock(mu_);
    // The instance has left the table. Should the user have switched the profile off or deleted
    // it meanwhile, that save's wake found the folders still in use: the held ones look again.
    held = wakeHeldLocked();
    std::optional<syncer::DeletionMode> answer;
    if (auto it = asked(); it != pausing_.end()) {
      answer = it->answer;
      pausing_.erase(it);
    }
    Entry& entry = renew(id);
    entry.word = pausedWord(reason);
    entry.detail = detail;
    entry.error = Status();
    entry.failing = true;
    entry.lastLogged.clear();
    entry.deletions = syncer::DeletionMode::kAsk;
    entry.holdsPlace = true;
    if (answer) {
      // The user answered while the instance stopped: the new one starts with that word.
      entry.word = kStateStarting;
      entry.detail.clear();
      entry.deletions = *answer;
      confirmed = entry.generation;
    } else if (reason != syncer::PauseReason::kMassDeletion) {
      // A missing folder is looked for again after the first wait; a burst of deletions waits
      // for the user alone.
      entry.wait = util::FirstRestartWait();
      scheduleLocked(id, entry);
    }
  }
  if (confirmed != 0) post(id, confirmed);
  for (const auto& [waiting, generation] : held) post(waiting, generation);
  log::New("Sync profile " + instance->Name + " paused: " + detail, log::kBoth, instance->Name);
}

}  // namespace brinmoor::app
