// The items of each profile that failed and wait to be tried again: the path, the reason in
// plain words with the raw cause, when it first failed and when the next try comes. A pair
// enters on its first failure, its next try is updated by each retry, and it leaves when a
// reconciliation of its path succeeds (a retry, a monitor's report or a compare of the trees),
// when a folder above it is reconciled while its name is gone from that folder, or when its
// profile goes. While any is listed, the profile's activity counts it as waiting for
// a retry, so the profile is never shown in step.
//
// Thread-safe: one lock around the registry, held for one operation.
#pragma once

#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/status.h"
#include "base/time_text.h"

namespace brinmoor::app {

struct FailedItem {
  std::string path;     // below the profile's roots, slash-separated
  std::string reason;   // in plain words
  std::string details;  // the raw cause
  base::Time time{};    // when it first failed
  std::optional<base::Time> nextTry;
};

// At most this many items are kept per profile; the oldest give way.
inline constexpr std::size_t kFailedKept = 1000;

class FailedItems {
 public:
  static FailedItems& Program();

  // The item `key` (the local entry's identity) of profile `id` failed with `error`.
  void Failed(const std::string& id, const std::string& key, const std::string& path,
              const Status& error, std::optional<base::Time> nextTry);
  // Its next try comes at `nextTry`.
  void Due(const std::string& id, const std::string& key, base::Time nextTry);
  // Its path was reconciled: it leaves the list.
  void Resolved(const std::string& id, const std::string& key);
  // The folder `folder` (its shown path) was reconciled and holds only the entries named in
  // `present`: an item below it whose first name below it is not among them has nothing left
  // to do (neither side holds it any more, or the compare of the folder has handed its pair
  // out, which fails it again if it still fails) and leaves the list.
  void ResolvedBelow(const std::string& id, const std::string& folder,
                     const std::set<std::string>& present);
  // Whether the profile has an item below the folder `folder` (its shown path).
  bool AnyBelow(const std::string& id, const std::string& folder) const;
  // The profile is gone: its items go too.
  void Forget(const std::string& id);

  // At most `max` items, newest first, and the number of all.
  std::vector<FailedItem> List(const std::string& id, std::size_t max) const;
  std::size_t Count(const std::string& id) const;

 private:
  struct Item {
    FailedItem shown;
    std::uint64_t order = 0;  // of the last failure
  };
  void dropLocked(const std::string& id, std::map<std::string, Item>& items,
                  std::map<std::string, Item>::iterator it);  // Requires mu_.

  mutable std::mutex mu_;
  std::map<std::string, std::map<std::string, Item>> items_;  // Guarded by mu_.
  std::uint64_t order_ = 0;                                   // Guarded by mu_.
};

}  // namespace brinmoor::app
