// The local change monitor's process-wide state, shared by the files of this module only: the
// notifier (`watcher`), the registry of watched folders (`watching`), the paths of the entry's
// own disk operations (`ignore`) and the paths whose change is being handled (`changes`).
//
// Threading: each registry has a readers-writer lock of its own, taken for one operation and
// never together with another registry's lock; no lock is held while a handler runs. The
// notifier is asked to watch or to stop watching under the write lock of `watching`, so a
// registration and its watch change together.
#pragma once

#include <cstddef>
#include <memory>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "local/local_entry.h"
#include "platform/file_notifier.h"
#include "syncer/profile.h"
#include "syncer/syncer.h"

namespace brinmoor::local {

// The notifier, or null before StartWatcher.
platform::FileNotifier* watcher();

// The folders being watched, each with the profiles that watch it in the order they came.
// A folder is a key exactly while its list holds a profile, and exactly then the notifier
// watches it. Profiles are told apart by identity; paths are compared as exact text.
class profileFiles {
 public:
  // Registers the profile for the folder, asking the notifier to watch it first when no
  // profile had it yet; the notifier's refusal registers nothing.
  Status add(const std::shared_ptr<syncer::Profile>& profile, const File& folder);
  // Whether the folder is registered for a profile of that identity.
  bool has(const syncer::Profile& profile, const File& folder) const;
  // A copy of the list of the folder holding `entry` (its direct parent only).
  std::vector<std::shared_ptr<syncer::Profile>> profiles(const File& entry) const;
  // Unregisters the profile (null: every profile) from the folder; the last one out stops the
  // notifier's watch, and its result is returned.
  Status remove(const syncer::Profile* profile, const File& folder);
  Status remove(const syncer::Profile* profile, const std::string& folder);
  // The registered folder paths.
  std::vector<std::string> folders() const;
  // The registered folders strictly below `folder`, deepest first.
  std::vector<std::string> below(const std::string& folder) const;

 private:
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, std::vector<std::shared_ptr<syncer::Profile>>>
      files_;  // Guarded by mu_.
};

// The paths on which the local entry's own disk operations run. Operations on one path may
// overlap (two profiles sharing a folder write one file), so a path is held as many times as it
// was added and leaves with its last removal; a removal of a path not held does nothing.
class ignoreFiles {
 public:
  void add(const std::string& path);
  void remove(const std::string& path);
  bool has(const std::string& path) const;

 private:
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, std::size_t> files_;  // Guarded by mu_; every count above 0.
};

// Keeps the path of one disk operation in `ignore` for as long as the operation runs. The
// events of the operation may still be on their way from the notifier when it returns, so the
// path leaves the set only once the event task has read everything up to that moment.
class IgnoreScope {
 public:
  explicit IgnoreScope(std::string path);
  ~IgnoreScope();
  IgnoreScope(const IgnoreScope&) = delete;
  IgnoreScope& operator=(const IgnoreScope&) = delete;

 private:
  std::string path_;
};

// The paths whose change is being handled: settling on a timer, waiting for its turn or with
// the handler. One path's changes reach the handler one at a time and in order.
class changeMap {
 public:
  bool has(const std::string& path) const;
  // How many paths are being handled.
  std::size_t size() const;

 private:
  friend void queueChange(const std::shared_ptr<File>& f);
  struct PathState;
  void settled(const std::shared_ptr<File>& f, bool present);
  void startNext(const std::string& path, PathState& state);  // caller holds mu_
  void finished(const std::string& path);

  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<PathState>> files_;  // Guarded by mu_.
};

profileFiles& watching();
ignoreFiles& ignore();
changeMap& changes();

// Handles one change of a local entry without blocking its caller: a removal goes to the
// handler at once (after a handling of the same path already under way); any other change
// settles first (`waitInUse`), and repeats that come while it settles are absorbed. A
// change that comes while its path is with the handler is handled once more afterwards.
void queueChange(const std::shared_ptr<File>& f);

// Calls the change handler for every profile watching the folder of `f`, in registration
// order, and ends the profiles' watches below a removed entry. Runs on a job of the reconcile
// pool.
void handleChange(const std::shared_ptr<File>& f);

// StartWatcher with a notifier of the caller's (a wrapper around the real one, in tests).
Status StartWatcherWith(syncer::ChangeHandler handler,
                        std::unique_ptr<platform::FileNotifier> notifier);

}  // namespace brinmoor::local
