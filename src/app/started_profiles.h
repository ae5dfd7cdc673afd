// The table of started profiles: which Profile object runs under each identity. Saving,
// re-identifying and deleting a record go through it, so the instance started earlier under the
// old identity is stopped properly (its queue closed, not only its routing ended), and two saves
// of one identity at once never leave two instances running.
//
// A change of what runs under some identities goes in three steps: Begin takes the instances out
// of the table (the caller stops them, with no lock held, since stopping asks the server);
// Finish commits the store write and names the new instance, under the table's lock; the new
// instance is started only once no change of its identity is still stopping instances, because
// the monitors end routing by identity and a stop that came late would silence it. Changes are
// ordered by the moment they began: a change whose identity was committed by a later one in the
// meantime leaves the later one standing.
//
// Threading: every function may be called from any thread. The table's lock is held only for
// its own bookkeeping, the commit's and a restart's store reads and writes and Profile::Start
// (which returns at once); never across a network request or a stop.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/status.h"
#include "syncer/profile.h"

namespace brinmoor::app {

// Stops an instance that is let go, as far as it can be stopped. Profile::Stop gives up at the
// first root whose watch cannot be ended (a folder removed from under its watch), leaving the
// other root watched and the queue open; what it ended stays ended, so a second call goes on
// from there. An instance whose roots can no longer be reached is let go all the same.
void StopInstance(const std::shared_ptr<syncer::Profile>& instance);

class StartedProfiles {
 public:
  // One change under way; abandoned when it goes without Finish.
  class Change {
   public:
    Change(Change&& other) noexcept;
    Change& operator=(Change&&) = delete;
    ~Change();

    // The instances that ran (or waited to start) under the identities when the change began;
    // the caller stops them before Finish.
    const std::vector<std::shared_ptr<syncer::Profile>>& earlier() const { return earlier_; }

   private:
    friend class StartedProfiles;
    Change(StartedProfiles* table, std::vector<std::string> ids, std::uint64_t ticket,
           std::vector<std::shared_ptr<syncer::Profile>> earlier);

    StartedProfiles* table_;
    std::vector<std::string> ids_;
    std::uint64_t ticket_;
    std::vector<std::shared_ptr<syncer::Profile>> earlier_;
  };

  StartedProfiles() = default;
  StartedProfiles(const StartedProfiles&) = delete;
  StartedProfiles& operator=(const StartedProfiles&) = delete;

  // The program's table.
  static StartedProfiles& Program();

  // Begins a change of `ids`: the first is the identity that gets a new instance (or none), the
  // others are identities being given up (an identity the record had before).
  Change Begin(std::vector<std::string> ids);

  // The store write of a change. `overtaken` is true when a change of the same identity that
  // began later has committed already: the later one stands, so the write is left out (a
  // creation still finds the record the later one stored).
  using Commit = std::function<Status(bool overtaken)>;

  // Ends the change: runs `commit` (may be empty) under the table's lock; when it succeeds and
  // the change was not overtaken, `running` (may be null) becomes the instance of the first
  // identity. Then every instance of the change's identities that no change is stopping any
  // more is started. Returns the commit's error, or the error of starting `running` when this
  // call started it.
  Status Finish(Change& change, const Commit& commit, std::shared_ptr<syncer::Profile> running);

  // The instance of `id`, started or waiting to start, or null.
  std::shared_ptr<syncer::Profile> Instance(const std::string& id) const;

  // Takes `instance` out when it is still the instance of `id` (it paused itself): the change
  // lists it in earlier(); the caller stops it and lets the change go without Finish. Empty when
  // a change took it out already or another instance has its place, so a late pause never stops
  // what runs now.
  std::optional<Change> Withdraw(const std::string& id,
                                 const std::shared_ptr<syncer::Profile>& instance);

  // The table's clock: changes begun after this moment have greater tickets.
  std::uint64_t Moment() const;

  // The identities that have an instance (started or waiting to start) or a change under way:
  // their folders are in use, or about to be.
  std::set<std::string> Busy() const;

  // Whether a restart may go on, run under the table's lock so that no commit and no other
  // start comes between; given Busy() less the restart's own identity. False lets the restart
  // go quietly (the stored record is no longer the one the instance was built from); an error
  // holds it back and is StartIfIdle's answer.
  using Admit = std::function<Result<bool>(const std::set<std::string>& busy)>;

  // A restart that yields to everything else: `instance` becomes the instance of `id` and is
  // started only when nothing runs or waits under the identity, no change of it is under way,
  // none committed after `since` (a Moment taken before the record was read), and `admit` (may
  // be empty) lets it. True when it started; false when it yielded; admit's or Start's error.
  Result<bool> StartIfIdle(const std::string& id, std::uint64_t since, const Admit& admit,
                           std::shared_ptr<syncer::Profile> instance);

  // Told (under the table's lock, so it must only hand the work on) when an instance that was
  // waiting for another change to end fails to start; a Finish that starts its own instance
  // returns the error instead. Set once, before profiles are saved.
  using StartFailed = std::function<void(const std::string& id, const Status& error)>;
  void SetStartFailed(StartFailed handler);

 private:
  struct Slot {
    std::shared_ptr<syncer::Profile> instance;
    bool started = false;
    int stopping = 0;             // Changes begun and not finished.
    std::uint64_t committed = 0;  // Ticket of the last committed change.
  };

  // Busy() less `except`.
  std::set<std::string> busyLocked(const std::string& except) const;  // Requires mu_.
  // Lets the change go and starts what may start now; takes the lock.
  void end(Change& change);
  // Starts the instances of `ids` that may start; returns Start's error for `running`.
  Status startReady(const std::vector<std::string>& ids, const syncer::Profile* running);

  mutable std::mutex mu_;
  std::map<std::string, Slot> slots_;  // Guarded by mu_.
  std::uint64_t nextTicket_ = 0;       // Guarded by mu_.
  StartFailed startFailed_;            // Guarded by mu_.
};

}  // namespace brinmoor::app
