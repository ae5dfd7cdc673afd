#include "syncer/sync_count.h"

#include <mutex>

#include "syncer/profile.h"

namespace brinmoor::syncer {

// Never destroyed: Sync calls on other threads may still count while the process ends.
syncingData& syncing = *new syncingData;

void syncingData::start(const std::string& profileID) {
  std::unique_lock lock(mu_);
  ++profiles_[profileID];
}

void syncingData::stop(const std::string& profileID) {
  std::unique_lock lock(mu_);
  int& count = profiles_[profileID];
  if (count > 0) --count;
}

int syncingData::count(const std::string& profileID) const {
  std::shared_lock lock(mu_);
  auto it = profiles_.find(profileID);
  return it == profiles_.end() ? 0 : it->second;
}

int ProfileSyncCount(const std::string& profileID) {
  return syncing.count(profileID);
}

}  // namespace brinmoor::syncer
