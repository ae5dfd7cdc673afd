/*
 * Keeps two process-wide identifier sets behind readers-writer locks, so lookups may overlap while
 * changes run alone. IgnoreWhile pairs its add to the counted set with one remove, also on an
 * early return.
 */
#include "remote/ignore_set.h"

#include <mutex>
#include <utility>

namespace brinmoor::remote {

void ignoreFiles::add(const std::string& identifier) {
  std::unique_lock lock(mu_);
  ++holds_[identifier];
}

void ignoreFiles::remove(const std::string& identifier) {
  std::unique_lock lock(mu_);
  auto held = holds_.find(identifier);
  if (held == holds_.end()) return;
  // Two overlapping holds count 2: the first removal leaves 1 and the identifier stays, the second
  // erases it, so has() need only test for presence.
  if (--held->second == 0) holds_.erase(held);
}

bool ignoreFiles::has(const std::string& identifier) const {
  std::shared_lock lock(mu_);
  return holds_.contains(identifier);
}

void markedFiles::add(const std::string& identifier) {
  std::unique_lock lock(mu_);
  ids_.insert(identifier);
}

void markedFiles::remove(const std::string& identifier) {
  std::unique_lock lock(mu_);
  ids_.erase(identifier);
}

bool markedFiles::has(const std::string& identifier) const {
  std::shared_lock lock(mu_);
  return ids_.contains(identifier);
}

ignoreFiles& ignore() {
  // Never destroyed: entries may still be written while the process ends.
  static ignoreFiles* set = new ignoreFiles();
  return *set;
}

markedFiles& ownRemovals() {
  // Left allocated for the same reason as the set above.
  static markedFiles* set = new markedFiles();
  return *set;
}

IgnoreWhile::IgnoreWhile(std::string identifier) : identifier_(std::move(identifier)) {
  ignore().add(identifier_);
}

IgnoreWhile::~IgnoreWhile() {
  ignore().remove(identifier_);
}

}  // namespace brinmoor::remote
