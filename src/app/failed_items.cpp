/*
 * Keeps the failed items of each profile, keyed within the profile, and lists them with the latest
 * failure first. Failed adds or refreshes an item, Due changes just its next try, and the
 * resolving and forgetting methods take items out. One mutex guards the items and the order
 * counter. Every item held stands for one kRetrying count in syncer::Activity, so both are changed
 * under the same lock.
 */
#include "app/failed_items.h"

#include <algorithm>

#include "app/plain_errors.h"
#include "syncer/activity.h"

namespace brinmoor::app {

// Never deleted, so threads still running while the process exits can go on using it.
FailedItems& FailedItems::Program() {
  static auto* items = new FailedItems;
  return *items;
}

void FailedItems::Failed(const std::string& id, const std::string& key, const std::string& path,
                         const Status& error, std::optional<base::Time> nextTry) {
  // Done before locking, so the wording of an error does not hold up other callers.
  PlainError plain = Explain(error);
  std::lock_guard lock(mu_);
  std::map<std::string, Item>& items = items_[id];
  auto [it, added] = items.try_emplace(key);
  // A key that is already held keeps the time of its first failure and is not counted again: three
  // failures in a row leave one item and one count.
  if (added) {
    it->second.shown.time = base::Now();
    syncer::Activity::Program().Add(id, syncer::Work::kRetrying);
  }
  it->second.shown.path = path;
  it->second.shown.reason = std::move(plain.message);
  it->second.shown.details = std::move(plain.details);
  it->second.shown.nextTry = nextTry;
  // Renewed on every failure, so the order follows the latest failure while the shown time stays
  // that of the first.
  it->second.order = ++order_;
  // A call adds at most one item, so dropping one restores the limit. The item just stored has the
  // highest order and is not the one chosen while others are held.
  if (items.size() > kFailedKept) {
    auto oldest = std::min_element(items.begin(), items.end(), [](const auto& a, const auto& b) {
      return a.second.order < b.second.order;
    });
    dropLocked(id, items, oldest);
  }
}

void FailedItems::Due(const std::string& id, const std::string& key, base::Time nextTry) {
  std::lock_guard lock(mu_);
  auto profile = items_.find(id);
  if (profile == items_.end()) return;
  if (auto it = profile->second.find(key); it != profile->second.end()) {
    it->second.shown.nextTry = nextTry;
  }
}

void FailedItems::Resolved(const std::string& id, const std::string& key) {
  std::lock_guard lock(mu_);
  auto profile = items_.find(id);
  if (profile == items_.end()) return;
  if (auto it = profile->second.find(key); it != profile->second.end()) {
    dropLocked(id, profile->second, it);
  }
}

void FailedItems::Forget(const std::string& id) {
  std::lock_guard lock(mu_);
  auto profile = items_.find(id);
  if (profile == items_.end()) return;
  // Takes back the counts of all the profile's items at once, while the map can still tell how
  // many there are.
  syncer::Activity::Program().Remove(id, syncer::Work::kRetrying,
                                     static_cast<int>(profile->second.size()));
  items_.erase(profile);
}

std::vector<FailedItem> FailedItems::List(const std::string& id, std::size_t max) const {
  // Points into the map to sort without copying texts; the pointers hold only under the lock, so
  // the result is copied out before returning.
  std::vector<const Item*> found;
  std::lock_guard lock(mu_);
  auto profile = items_.find(id);
  if (profile == items_.end()) return {};
  for (const auto& [key, item] : profile->second) found.push_back(&item);
  std::sort(found.begin(), found.end(),
            [](const Item* a, const Item* b) { return a->order > b->order; });
  if (found.size() > max) found.resize(max);
  std::vector<FailedItem> out;
  out.reserve(found.size());
  for (const Item* item : found) out.push_back(item->shown);
  return out;
}

namespace {

// The first name of `path` below `folder` (both shown paths), or empty when it is not below.
std::string firstNameBelow(const std::string& folder, const std::string& path) {
  // The trailing slash keeps siblings apart: for folder "/docs", "/docs/a/b.txt" gives "a", while
  // "/docs2/x" and "/docs" itself give an empty name.
  const std::string prefix = folder == "/" ? "/" : folder + "/";
  if (path.size() <= prefix.size() || !path.starts_with(prefix)) return std::string();
  const std::size_t end = path.find('/', prefix.size());
  return path.substr(prefix.size(),
                     end == std::string::npos ? std::string::npos : end - prefix.size());
}

}  // namespace

void FailedItems::ResolvedBelow(const std::string& id, const std::string& folder,
                                const std::set<std::string>& present) {
  std::lock_guard lock(mu_);
  auto profile = items_.find(id);
  if (profile == items_.end()) return;
  std::map<std::string, Item>& items = profile->second;
  for (auto it = items.begin(); it != items.end();) {
    const std::string name = firstNameBelow(folder, it->second.shown.path);
    // Only the first name below the folder decides: with "a" present, "/docs/a/b.txt" stays even
    // if b.txt is gone, and "/docs/c/d.txt" is dropped.
    if (name.empty() || present.contains(name)) {
      ++it;
      continue;
    }
    // Steps on before the erase, which invalidates the iterator to the erased item alone.
    auto gone = it++;
    dropLocked(id, items, gone);
  }
}

bool FailedItems::AnyBelow(const std::string& id, const std::string& folder) const {
  std::lock_guard lock(mu_);
  auto profile = items_.find(id);
  if (profile == items_.end()) return false;
  return std::any_of(profile->second.begin(), profile->second.end(), [&](const auto& item) {
    return !firstNameBelow(folder, item.second.shown.path).empty();
  });
}

std::size_t FailedItems::Count(const std::string& id) const {
  std::lock_guard lock(mu_);
  auto profile = items_.find(id);
  return profile == items_.end() ? 0 : profile->second.size();
}

// The caller holds mu_. Erasing and uncounting belong together here, and `it` is invalid
// afterwards.
void FailedItems::dropLocked(const std::string& id, std::map<std::string, Item>& items,
                             std::map<std::string, Item>::iterator it) {
  items.erase(it);
  syncer::Activity::Program().Remove(id, syncer::Work::kRetrying);
}

}  // namespace brinmoor::app
