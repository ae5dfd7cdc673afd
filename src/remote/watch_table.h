// The watch table (`watching`): which server folders are watched and by which profiles, keyed by
// the folder's identifier. A folder is in the table only while at least one profile watches it.
// Two profiles are the same when their identities (Profile::ID) are equal; the list of a folder
// keeps the order in which the profiles were added.
//
// The table also keeps each folder's server path, so a pass rebuilds the folder's entry from it
// without parsing the identifier back, and it notes the folders whose watch is being started, so
// two tasks that start the same folder for the same profile at once do not both report its
// entries.
//
// Threading: every operation takes the table's readers-writer lock for that one operation and
// never holds it across a request or a handler call.
#pragma once

#include <map>
#include <memory>
#include <set>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "syncer/profile.h"

namespace brinmoor::remote {

using ProfileList = std::vector<std::shared_ptr<syncer::Profile>>;

class profileFiles {
 public:
  struct Folder {
    std::string id;
    std::string path;
    ProfileList profiles;
  };

  // Adds the profile to the folder's list unless a profile of the same identity is there.
  void add(const std::shared_ptr<syncer::Profile>& profile, const std::string& id,
           const std::string& path);
  // Whether a profile of the same identity watches the folder.
  bool has(const syncer::Profile& profile, const std::string& id) const;
  // The folder's profiles in the order they were added; empty when it is not watched.
  ProfileList profiles(const std::string& id) const;
  // Takes the first profile of the same identity out of the folder's list, or with a null
  // profile every profile. True when the folder left the table by it.
  bool remove(const syncer::Profile* profile, const std::string& id);

  // A copy of the whole table, in identifier order.
  std::vector<Folder> folders() const;
  // The identifiers of the watched folders strictly below the folder `id`.
  std::vector<std::string> below(const std::string& id) const;

  // Marks the start of watching the folder for the profile. False when it is watched already,
  // or another task is starting it; then the caller has nothing to do. A true answer must be
  // followed by release once the folder was added (or the start failed).
  bool claim(const syncer::Profile& profile, const std::string& id);
  void release(const syncer::Profile& profile, const std::string& id);

 private:
  static bool holds(const ProfileList& list, const std::string& profileID);

  mutable std::shared_mutex mu_;
  std::map<std::string, Folder> folders_;                   // Guarded by mu_.
  std::set<std::pair<std::string, std::string>> starting_;  // Guarded by mu_.
};

profileFiles& watching();

}  // namespace brinmoor::remote
