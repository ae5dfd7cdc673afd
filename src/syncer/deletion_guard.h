// The deletions a profile decides wait a moment here before any is carried out, so a burst of
// them is seen whole. When the burst has ended (no new deletion for a settling period, at least a
// second: the reports of one `rm -rf` may come spread over a loaded machine), both roots are
// looked at: a root that is missing or
// unreadable (an unmounted disk, a moved folder, `rm -rf` of the root, the server folder
// deleted) pauses the profile, and none of the deletions goes through. A burst that would
// delete more than half of the profile's files (and at least kMassDeletionFloor), counted with
// the deletions let through within the last ten settling periods, pauses it too and waits for
// the user's word. Anything else is let through: the pairs are reconciled again, and this time
// their deletion is carried out.
//
// The user's word reaches a new instance as its DeletionMode, which settles the first burst it
// meets: kGoOn carries it out, kRestore brings the deleted entries back from the other side.
//
// Threading: any thread. The lock is held for the guard's own bookkeeping only; the roots are
// looked at, and the pairs handed on, with no lock held.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "syncer/profile.h"
#include "syncer/syncer.h"
#include "util/timer.h"

namespace brinmoor::syncer {

// Fewer deletions than this never pause a profile, whatever share of its files they are.
inline constexpr std::size_t kMassDeletionFloor = 20;

class DeletionGuard {
 public:
  using Pass = DeletionPass;

  DeletionGuard(std::string profileID, DeletionMode firstBurst)
      : profileID_(std::move(profileID)), mode_(firstBurst) {}
  // Pairs still held when the profile goes are let go.
  ~DeletionGuard();
  DeletionGuard(const DeletionGuard&) = delete;
  DeletionGuard& operator=(const DeletionGuard&) = delete;

  // The guard's word on the pair whose local entry is `localID`, taken once.
  Pass take(const std::string& localID);

  // Holds a decided deletion of `files` files (a folder counts the files recorded below it), on
  // the server when `onServer`, in the local folder otherwise. The profile counts as syncing
  // while it waits.
  void hold(const std::shared_ptr<Profile>& profile, std::shared_ptr<Syncer> local,
            std::shared_ptr<Syncer> remote, std::size_t files, bool onServer);

  // Lets every held pair go without carrying it out (the profile stopped).
  void drop();

 private:
  struct Held {
    std::shared_ptr<Syncer> local;
    std::shared_ptr<Syncer> remote;
    std::size_t files = 0;
    bool onServer = false;
  };

  void arm(const std::shared_ptr<Profile>& profile, util::Timers::Clock::duration delay);
  void due(const std::weak_ptr<Profile>& weak);
  // Held pairs by their local identity, so a deletion decided again while it waits is held once.
  using Burst = std::map<std::string, Held>;

  void decide(const std::shared_ptr<Profile>& profile, Burst burst);
  void release(Burst& burst);

  // Deletions let through lately: a burst that reached the guard in two parts (a slow disk or
  // server spreads it) is judged with the part that went before.
  struct Admitted {
    util::Timers::Clock::time_point when;
    std::size_t files = 0;
  };

  const std::string profileID_;
  std::mutex mu_;
  // By local identity, so a deletion that is tried again is counted once.
  std::map<std::string, Admitted> admitted_;  // Guarded by mu_.
  DeletionMode mode_;                         // Guarded by mu_; kAsk after the first burst.
  Burst held_;                                // Guarded by mu_.
  std::map<std::string, Pass> passes_;        // Guarded by mu_.
  util::Timers::Clock::time_point first_{};   // Guarded by mu_; when the burst began.
  util::Timers::Clock::time_point last_{};    // Guarded by mu_; its latest deletion.
  bool armed_ = false;                        // Guarded by mu_.
};

}  // namespace brinmoor::syncer
