// The process-wide sync count: how many Sync calls are under way for each profile identity. The
// profile status words ("Syncing", "Stopping") are read from it. It counts by identity, never by
// object, so two profile objects of one identity share a count.
//
// Thread-safe: updates take the lock exclusively, reads take it shared; the lock is held for one
// map operation and never across anything else.
#pragma once

#include <map>
#include <shared_mutex>
#include <string>
#include <utility>

namespace brinmoor::syncer {

class syncingData {
 public:
  // Adds one to the count of the identity.
  void start(const std::string& profileID);
  // Takes one from the count of the identity; it never goes below 0.
  void stop(const std::string& profileID);
  // The count of the identity; 0 for an identity never counted.
  int count(const std::string& profileID) const;

 private:
  mutable std::shared_mutex mu_;
  // Entries are never removed: an identity that synchronised once keeps its (possibly 0) count.
  std::map<std::string, int> profiles_;  // Guarded by mu_.
};

// The one process-wide instance.
extern syncingData& syncing;

// Raises the count of an identity for as long as it lives: lowered again on every way out of the
// scope that made it.
class SyncCountGuard {
 public:
  explicit SyncCountGuard(std::string profileID) : profileID_(std::move(profileID)) {
    syncing.start(profileID_);
  }
  ~SyncCountGuard() { syncing.stop(profileID_); }
  SyncCountGuard(const SyncCountGuard&) = delete;
  SyncCountGuard& operator=(const SyncCountGuard&) = delete;

 private:
  const std::string profileID_;
};

}  // namespace brinmoor::syncer
