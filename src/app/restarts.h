// Restarts: the life of each active profile beyond one save. A profile that cannot start (its
// server does not answer or refuses the credentials for a moment, a root folder is missing) is
// started again after a growing wait, and a running one that pauses itself (a root folder gone,
// a burst of deletions waiting for the user's word) is stopped and, for a missing folder,
// started again the same way. Start-up hands the stored active profiles here, so they start
// side by side while the web interface already serves.
//
// Each identity has at most one pending restart and one state. Every event of an identity (a
// save, a delete, a pause, the user's answer, a restart's own outcome) moves it to a new
// generation; work begun under an older generation is let go when it comes back, so two saves
// never leave two pending restarts, and a delete or a deactivation cancels the pending one.
// The instance a restart builds starts only through StartedProfiles::StartIfIdle, which yields
// to any save or delete of the identity; an instance never runs beside another.
//
// Of profiles whose folders overlap (a store written before saves were checked for that), one
// runs and the others wait (checkRunsAlone): a profile that runs, or paused itself while
// running, keeps its place until the user switches it off, deletes or moves it, and among the
// others the store's order decides. The check is made again under the table's lock as the
// instance starts, so two of them never start side by side. A save or delete of any profile, and
// the end of a pause's stop, try the ones waiting so at once.
//
// The activity log gets "Error starting profile: <error>" when a start fails with a text other
// than the last one logged for the identity, and "Sync profile <name> started" when it starts
// after failing; retries failing the same way add nothing.
//
// Threading: every method may be called from any thread. Starts (which ask the server) and
// stops run on a small pool of this object's own threads; the waits are timers that only hand
// the next attempt to that pool. The lock is held for bookkeeping only, never across a call
// into the table of started profiles, the store or the server. The table's lock may be held when
// it is taken (a restart's last look, through StartedProfiles::Admit), so nothing here calls
// into the table while holding it: the other order would let the two wait on each other.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "app/profile_store.h"
#include "app/started_profiles.h"
#include "base/status.h"
#include "base/time_text.h"
#include "syncer/profile.h"
#include "util/executor.h"
#include "util/periods.h"
#include "util/timer.h"

namespace brinmoor::app {

// The state words of the status interface.
inline constexpr const char* kStateRunning = "running";
inline constexpr const char* kStateStarting = "starting";
inline constexpr const char* kStateRetrying = "retrying";
inline constexpr const char* kStateLocalFolderMissing = "localFolderMissing";
inline constexpr const char* kStateServerFolderMissing = "serverFolderMissing";
inline constexpr const char* kStateAwaitingConfirmation = "awaitingConfirmation";
inline constexpr const char* kStateInactive = "inactive";

// The answer to the user's word on a profile that waits for it: "This sync profile is not
// waiting for a confirmation".
inline constexpr ErrorKind kNotAwaiting{"not awaiting confirmation"};

// What a profile is doing, for the page.
struct ProfileState {
  std::string word;                   // one of the state words above
  std::string detail;                 // the reason in plain words; empty while it runs
  std::optional<base::Time> nextTry;  // when a restart is pending
  Status error;                       // the failed start's error, while retrying
};

// The wait before the first restart is util::FirstRestartWait (5 s); each further one doubles,
// up to 5 minutes.
inline constexpr util::Duration kLongestRestartWait = std::chrono::minutes(5);

class Restarts {
 public:
  // The program's restarts, on the program's table of started profiles.
  static Restarts& Program();

  // Starts every active record of `records` on the pool, side by side; returns at once.
  void StartStored(const std::vector<profileStore>& records);

  // A save of `record` has been committed (its identity in record.ID); `started` is Finish's
  // result. `oldID` is the identity the record had before, when it changed. An active record
  // whose start failed is started again after the first wait; anything pending is cancelled.
  void Saved(const profileStore& record, const std::string& oldID, const Status& started);

  // Starts the stored record of `id`, if any and active, again at once, as after a save that
  // failed once its earlier instance had been stopped; the waits count from the first again.
  void Wake(const std::string& id);

  // The record of `id` is gone: its pending restart and its state go too.
  void Deleted(const std::string& id);

  // The engine's pause handler (Profile::OnPause) of every instance the program builds. Returns
  // at once; the stop runs on the pool.
  void Paused(const std::shared_ptr<syncer::Profile>& instance, syncer::PauseReason reason,
              const std::string& detail);

  // The user's word on a burst of deletions: a new instance starts (on the pool) with
  // `deletions` (kGoOn or kRestore). Fails with kNotAwaiting unless the profile waits for it.
  Status Confirm(const std::string& id, syncer::DeletionMode deletions);

  // The state of a stored record.
  ProfileState State(const profileStore& record) const;

 private:
  struct Entry {
    std::string word;
    std::string detail;
    std::optional<base::Time> nextTry;
    Status error;
    std::uint64_t generation = 0;
    util::Timers::Id timer = 0;
    util::Duration wait{};   // the last wait; zero before the first failure
    bool failing = false;    // a start failed or the instance paused since it last ran
    std::string lastLogged;  // the start error last written to the activity log
    syncer::DeletionMode deletions = syncer::DeletionMode::kAsk;
    // It ran and paused itself: its folders stay its own until the user pauses, deletes or
    // moves it, so a profile over the same tree does not take them meanwhile.
    bool holdsPlace = false;
  };

  // A pause the engine asked for whose stop has not yet been written into the entry: the state
  // says it from the moment it is asked, so the profile never reads as in step in between.
  struct Pausing {
    std::string id;
    std::shared_ptr<syncer::Profile> instance;
    std::string word;
    std::string detail;
    bool withdrawn = false;  // the instance has left the table and is being stopped
    std::optional<syncer::DeletionMode> answer;  // the user's word, given before the stop ended
  };

  Restarts(StartedProfiles& table, std::size_t threads);

  // Moves the identity to a new generation with no pending restart; returns the entry.
  Entry& renew(const std::string& id);  // Requires mu_.
  // Cancels the pending restart of `id` and forgets its state; work of its generations is let go.
  void dropLocked(const std::string& id);  // Requires mu_.
  // Schedules the next attempt of the entry's generation after its (grown) wait.
  void scheduleLocked(const std::string& id, Entry& entry);  // Requires mu_.
  // Sets the state for a failed start and schedules the next; returns the text to log, if any.
  std::optional<std::string> failedLocked(const std::string& id, Entry& entry,
                                          const Status& error);  // Requires mu_.
  void post(const std::string& id, std::uint64_t generation);
  // The identities that paused themselves while running, or are pausing: they keep their place.
  std::set<std::string> keepingPlaceLocked() const;  // Requires mu_.
  // Moves every profile held back by an overlapping one to a new generation; returns the
  // identities and generations to post, once the lock is let go. Counts in released_.
  std::vector<std::pair<std::string, std::uint64_t>> wakeHeldLocked();  // Requires mu_.
  // One start of the stored record of `id`, on the pool.
  void attempt(const std::string& id, std::uint64_t generation);
  void pause(const std::shared_ptr<syncer::Profile>& instance, syncer::PauseReason reason,
             const std::string& detail);

  StartedProfiles& table_;
  util::Executor pool_;
  mutable std::mutex mu_;
  std::map<std::string, Entry> entries_;  // Guarded by mu_.
  // Few at a time: one per instance between the engine's ask and the entry's new word.
  std::vector<Pausing> pausing_;      // Guarded by mu_.
  std::uint64_t nextGeneration_ = 0;  // Guarded by mu_.
  // How often the held profiles have been woken: a restart that looked at the others before a
  // wake and is held back finds out that the wake may have passed it by.
  std::uint64_t released_ = 0;  // Guarded by mu_.
};

}  // namespace brinmoor::app
