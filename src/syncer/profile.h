// Profile: one sync profile while it runs, a local root folder paired with a remote root folder
// and the rules that govern the pair. Sync decides what a reported change means; the profile's
// change queue and its single worker carry the decided changes out one at a time.
//
// Profiles are made with std::make_shared and shared by reference; monitors keep them by
// identity (ID), never by object. A profile is started at most once and never again after Stop.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "syncer/syncer.h"
#include "util/status.h"

namespace re2 {
class RE2;
}

namespace brinmoor::syncer {

// Direction codes.
inline constexpr int kBothWays = 0;
inline constexpr int kToRemoteOnly = 1;
inline constexpr int kToLocalOnly = 2;

// Conflict-resolution codes.
inline constexpr int kOverwriteOlder = 0;
inline constexpr int kRenameOlder = 1;

// Change-type codes of a queued change.
inline constexpr int kWriteChange = 0;
inline constexpr int kDeleteChange = 1;
inline constexpr int kRenameChange = 2;
inline constexpr int kCreateDirChange = 3;

class Profile : public std::enable_shared_from_this<Profile> {
 public:
  Profile();
  ~Profile();
  Profile(const Profile&) = delete;
  Profile& operator=(const Profile&) = delete;

  std::string Name;
  int Direction = kBothWays;
  int ConflictResolution = kOverwriteOlder;
  // Two versions whose modification times lie at most this far apart are in conflict.
  std::chrono::seconds ConflictDuration{0};
  // Entries whose identity matches any of these (a search, not a whole match) are left alone.
  std::vector<std::shared_ptr<const re2::RE2>> Ignore;
  std::shared_ptr<Syncer> Local;
  std::shared_ptr<Syncer> Remote;

  // The local root's ID, "_" and the remote root's ID.
  std::string ID() const;

  // Creates the change queue, starts the worker and the initial reconciliation of the two
  // roots, and returns at once. Fails with "Local sync starting point not set." or
  // "Remote sync starting point not set.".
  Status Start();

  // Stops watching both roots and closes the queue; changes already queued are still carried
  // out. Waits neither for the worker nor for Sync calls under way.
  Status Stop();

  // Reconciles one path: compares the two entries, submits at most two changes to the queue,
  // waits for their results and returns the outcome. Blocks while the queue is full. A change
  // submitted after Stop is refused with an error.
  Status Sync(const std::shared_ptr<Syncer>& local, const std::shared_ptr<Syncer>& remote);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// How many Sync calls for the profile identity have begun and not yet returned.
int ProfileSyncCount(const std::string& profileID);

}  // namespace brinmoor::syncer
