// TargetLooks: the re-check of a change's target just before the change acts on it, shared by
// the changes of one folder. Where the side can look at a whole folder at once (a server folder
// is one listing request) and several changes of that folder wait, one look at the folder taken
// after those changes were decided serves all of them, instead of one request per target.
// A look taken before a change was decided never serves it, so every target is still compared
// with what its side holds after the decision.
//
// Looks are kept only while a change decided before them still waits or runs.
//
// Threading: every member may be called from any thread; a look under way is waited for by the
// other changes it serves, never made twice, and a folder has one look under way at a time.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/status.h"
#include "syncer/syncer.h"

namespace brinmoor::syncer {

class TargetLooks {
 public:
  using Clock = std::chrono::steady_clock;

  // The state of `target` now, from a look at its folder `folder` begun after `decided`.
  // Changes decided before `oldest` are all done, so looks begun before it are dropped.
  Result<EntryState> Look(const Syncer& target, const std::string& folder,
                          Clock::time_point decided, Clock::time_point oldest);

 private:
  struct FolderLook {
    Clock::time_point begun;
    bool done = false;
    Result<std::map<std::string, EntryState>> states = std::map<std::string, EntryState>();
  };

  std::mutex mu_;
  std::condition_variable done_;
  // The latest look of each folder.
  std::map<std::string, std::shared_ptr<FolderLook>> looks_;  // Guarded by mu_.
};

}  // namespace brinmoor::syncer
