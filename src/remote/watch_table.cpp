/*
 * Maps each watched folder's identifier to its path and profiles, and keeps beside it a set of
 * profile and folder pairs whose watch is still being started. A start goes claim, add, release;
 * claim looks in both the map and the set under one exclusive lock, so of two tasks starting the
 * same pair at once one gets false. Queries hand out copies made under the shared lock, so callers
 * can go through them while the table changes.
 */
#include "remote/watch_table.h"

#include <algorithm>
#include <mutex>

namespace brinmoor::remote {

bool profileFiles::holds(const ProfileList& list, const std::string& profileID) {
  return std::any_of(list.begin(), list.end(), [&](const std::shared_ptr<syncer::Profile>& p) {
    return p->ID() == profileID;
  });
}

void profileFiles::add(const std::shared_ptr<syncer::Profile>& profile, const std::string& id,
                       const std::string& path) {
  const std::string profileID = profile->ID();
  std::unique_lock lock(mu_);
  // For a folder already in the table this leaves the entry as it is: the path given first stays,
  // and the new one is ignored.
  auto [it, inserted] = folders_.try_emplace(id, Folder{id, path, {}});
  if (!inserted && holds(it->second.profiles, profileID)) return;
  it->second.profiles.push_back(profile);
}

bool profileFiles::has(const syncer::Profile& profile, const std::string& id) const {
  const std::string profileID = profile.ID();
  std::shared_lock lock(mu_);
  auto it = folders_.find(id);
  return it != folders_.end() && holds(it->second.profiles, profileID);
}

ProfileList profileFiles::profiles(const std::string& id) const {
  std::shared_lock lock(mu_);
  auto it = folders_.find(id);
  return it == folders_.end() ? ProfileList{} : it->second.profiles;
}

// With profiles A and B on a folder, removing A returns false and keeps the entry; removing B then
// empties the list, erases the entry and returns true. A null profile skips the list and erases
// the entry at once.
bool profileFiles::remove(const syncer::Profile* profile, const std::string& id) {
  const std::string profileID = profile ? profile->ID() : std::string();
  std::unique_lock lock(mu_);
  auto it = folders_.find(id);
  if (it == folders_.end()) return false;
  if (profile) {
    ProfileList& list = it->second.profiles;
    auto found =
        std::find_if(list.begin(), list.end(), [&](const auto& p) { return p->ID() == profileID; });
    if (found != list.end()) list.erase(found);
    if (!list.empty()) return false;
  }
  folders_.erase(it);
  return true;
}

std::vector<profileFiles::Folder> profileFiles::folders() const {
  std::shared_lock lock(mu_);
  std::vector<Folder> all;
  all.reserve(folders_.size());
  for (const auto& [id, folder] : folders_) all.push_back(folder);
  return all;
}

std::vector<std::string> profileFiles::below(const std::string& id) const {
  // The closing slash keeps siblings out: below "a/b", "a/b/c" matches but "a/bc" does not. The
  // map is ordered, so the matches form one run that starts at lower_bound and ends at the first
  // mismatch.
  const std::string prefix = id.ends_with('/') ? id : id + "/";
  std::shared_lock lock(mu_);
  std::vector<std::string> ids;
  for (auto it = folders_.lower_bound(prefix); it != folders_.end(); ++it) {
    if (!it->first.starts_with(prefix)) break;
    ids.push_back(it->first);
  }
  return ids;
}

bool profileFiles::claim(const syncer::Profile& profile, const std::string& id) {
  const std::string profileID = profile.ID();
  std::unique_lock lock(mu_);
  auto it = folders_.find(id);
  if (it != folders_.end() && holds(it->second.profiles, profileID)) return false;
  return starting_.emplace(profileID, id).second;
}

// Comes after add, because a release before it would leave a moment in which neither the map nor
// the set knows the pair and a second claim would succeed.
void profileFiles::release(const syncer::Profile& profile, const std::string& id) {
  const std::string profileID = profile.ID();
  std::unique_lock lock(mu_);
  starting_.erase({profileID, id});
}

profileFiles& watching() {
  // Never destroyed: polls may still run while the process ends.
  static profileFiles* table = new profileFiles();
  return *table;
}

}  // namespace brinmoor::remote
