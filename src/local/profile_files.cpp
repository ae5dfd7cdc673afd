/*
 * Maps each watched folder's path to the profiles registered for it and keeps the notifier's
 * watches in step. The first registration places the watch and the last removal ends it; those
 * between only edit the list. A change finds its profiles through the parent folder of its path.
 * The list queries return copies, so a caller may remove folders while it walks the result.
 */
#include <algorithm>
#include <mutex>

#include "local/monitor_state.h"
#include "platform/file_path.h"

namespace brinmoor::local {
namespace {

// Matched by ID text, not by pointer, so two objects with one ID count as the same profile.
bool holds(const std::vector<std::shared_ptr<syncer::Profile>>& list, const std::string& id) {
  return std::any_of(list.begin(), list.end(), [&](const auto& p) { return p->ID() == id; });
}

// A watch that has already ended, because the folder was removed, is what unwatching wants: it
// is no failure, so stopping a profile whose folder is gone still stops it.
Status unwatch(const std::string& folder) {
  platform::FileNotifier* notifier = watcher();
  if (!notifier) return Status();
  Status s = notifier->Unwatch(folder);
  return s.Is(platform::kNotWatched) ? Status() : s;
}

}  // namespace

Status profileFiles::add(const std::shared_ptr<syncer::Profile>& profile, const File& folder) {
  std::string path = folder.ID();
  std::string id = profile->ID();
  std::unique_lock lock(mu_);
  auto found = files_.find(path);
  if (found != files_.end()) {
    // Adding a profile twice keeps one place in the list, so a single removal undoes it.
    if (!holds(found->second, id)) found->second.push_back(profile);
    return Status();
  }
  platform::FileNotifier* notifier = watcher();
  if (notifier == nullptr) return Status::Error("the local file monitor is not running");
  if (Status s = notifier->Watch(path); !s.ok()) return s;
  files_.emplace(std::move(path), std::vector<std::shared_ptr<syncer::Profile>>{profile});
  return Status();
}

bool profileFiles::has(const syncer::Profile& profile, const File& folder) const {
  std::string id = profile.ID();
  std::shared_lock lock(mu_);
  auto found = files_.find(folder.ID());
  return found != files_.end() && holds(found->second, id);
}

std::vector<std::shared_ptr<syncer::Profile>> profileFiles::profiles(const File& entry) const {
  std::string parent = platform::DirName(entry.ID());
  std::shared_lock lock(mu_);
  auto found = files_.find(parent);
  if (found == files_.end()) return {};
  return found->second;
}

Status profileFiles::remove(const syncer::Profile* profile, const File& folder) {
  return remove(profile, folder.ID());
}

Status profileFiles::remove(const syncer::Profile* profile, const std::string& folder) {
  // A copy on purpose: the caller's text may be the very key that is erased below.
  std::string path = folder;  // NOLINT(performance-unnecessary-copy-initialization)
  std::string id = profile ? profile->ID() : std::string();
  std::unique_lock lock(mu_);
  auto found = files_.find(path);
  if (found == files_.end()) return Status();
  if (profile != nullptr) {
    auto& list = found->second;
    auto same =
        std::find_if(list.begin(), list.end(), [&](const auto& p) { return p->ID() == id; });
    // A stored list is never empty, so a profile missing from it returns at the next check and the
    // watch stays.
    if (same != list.end()) list.erase(same);
    if (!list.empty()) return Status();
  }
  // A null profile comes straight here. The entry goes before the watch ends, so the folder is
  // unregistered even if that fails, and a second removal returns success without asking the
  // notifier.
  files_.erase(found);
  return unwatch(path);
}

std::vector<std::string> profileFiles::folders() const {
  std::shared_lock lock(mu_);
  std::vector<std::string> paths;
  paths.reserve(files_.size());
  for (const auto& [path, list] : files_) paths.push_back(path);
  return paths;
}

std::vector<std::string> profileFiles::below(const std::string& folder) const {
  // With / as the separator, /a/b gives /a/b/, which matches /a/b/c but neither /a/bc nor /a/b
  // itself; a root / isn't doubled.
  const std::string prefix =
      folder.ends_with(platform::kSeparator) ? folder : folder + platform::kSeparator;
  std::vector<std::string> paths;
  {
    std::shared_lock lock(mu_);
    for (const auto& [path, list] : files_) {
      if (path.starts_with(prefix)) paths.push_back(path);
    }
  }
  // A path is longer than any folder above it, so sorting by length puts children before parents.
  std::sort(paths.begin(), paths.end(),
            [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  return paths;
}

profileFiles& watching() {
  static profileFiles* registry = new profileFiles;
  return *registry;
}

}  // namespace brinmoor::local
