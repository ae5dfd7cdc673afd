/*
 * Records move from waiting_ to running_ under one mutex, and senders and takers wait on the same
 * condition variable. Send appends at the back, Take picks the first record that nothing blocks,
 * and Finished must follow each Take, because until then the record holds back whatever overlaps
 * its scope. Close stops Send only, so Take still drains what waits.
 */
#include "syncer/change_queue.h"

#include <algorithm>
#include <utility>

#include "syncer/change_item.h"

namespace brinmoor::syncer {

namespace {

bool below(const std::string& inner, const std::string& outer) {
  // The slash keeps siblings apart: "a/bc" starts with "a/b" but is not below it, while "a/b/c"
  // is.
  return inner.size() > outer.size() && inner.starts_with(outer) && inner[outer.size()] == '/';
}

}  // namespace

bool ScopesOverlap(const std::string& a, const std::string& b) {
  return a.empty() || b.empty() || a == b || below(a, b) || below(b, a);
}

ChangeQueue::ChangeQueue(std::size_t capacity) : capacity_(capacity) {}

bool ChangeQueue::Send(std::shared_ptr<changeItem> item) {
  std::unique_lock lock(mu_);
  changed_.wait(lock, [&] { return closed_ || waiting_.size() < capacity_; });
  if (closed_) return false;
  waiting_.push_back(std::move(item));
  // Wakes all, since a single wake-up could go to a blocked sender instead of a taker.
  changed_.notify_all();
  return true;
}

std::size_t ChangeQueue::nextFree() const {
  for (std::size_t i = 0; i < waiting_.size(); ++i) {
    const std::string& scope = waiting_[i]->scope;
    // A blocked record blocks later ones too: with "a/b" running and "a", "a/c", "d" waiting,
    // "a/c" must not overtake "a", so the result is 2.
    const bool blocked =
        std::any_of(running_.begin(), running_.end(),
                    [&](const changeItem* r) { return ScopesOverlap(r->scope, scope); }) ||
        std::any_of(
            waiting_.begin(), waiting_.begin() + static_cast<std::ptrdiff_t>(i),
            [&](const std::shared_ptr<changeItem>& w) { return ScopesOverlap(w->scope, scope); });
    if (!blocked) return i;
  }
  return waiting_.size();
}

std::shared_ptr<changeItem> ChangeQueue::Take() {
  std::unique_lock lock(mu_);
  std::size_t free = waiting_.size();
  changed_.wait(lock, [&] {
    free = nextFree();
    // When closed with only blocked records left, this keeps waiting until Finished frees one.
    return free < waiting_.size() || (closed_ && waiting_.empty());
  });
  if (free >= waiting_.size()) return nullptr;
  std::shared_ptr<changeItem> item = std::move(waiting_[free]);
  waiting_.erase(waiting_.begin() + static_cast<std::ptrdiff_t>(free));
  // A bare pointer: the caller must keep the record alive until Finished, as scans read through
  // it.
  running_.push_back(item.get());
  // Room for a sender, and perhaps a record that another worker may take now.
  changed_.notify_all();
  return item;
}

void ChangeQueue::Finished(const changeItem& item) {
  std::lock_guard lock(mu_);
  // Matches by address, so `item` must be the very object Take returned.
  std::erase(running_, &item);
  changed_.notify_all();
}

void ChangeQueue::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  changed_.notify_all();
}

bool ChangeQueue::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

std::size_t ChangeQueue::waiting() const {
  std::lock_guard lock(mu_);
  return waiting_.size();
}

std::size_t ChangeQueue::running() const {
  std::lock_guard lock(mu_);
  return running_.size();
}

template <class Visit>
void ChangeQueue::eachRecord(Visit visit) const {
  for (const std::shared_ptr<changeItem>& item : waiting_) visit(*item);
  for (const changeItem* item : running_) visit(*item);
}

std::size_t ChangeQueue::onScope(const std::string& scope) const {
  std::lock_guard lock(mu_);
  std::size_t count = 0;
  eachRecord([&](const changeItem& item) { count += item.scope == scope; });
  return count;
}

std::size_t ChangeQueue::inFolder(const std::string& folder) const {
  // Records without a folder carry an empty string and would otherwise match each other.
  if (folder.empty()) return 0;
  std::lock_guard lock(mu_);
  std::size_t count = 0;
  eachRecord([&](const changeItem& item) { count += item.folder == folder; });
  return count;
}

ChangeQueue::Clock::time_point ChangeQueue::oldestDecided() const {
  std::lock_guard lock(mu_);
  Clock::time_point oldest = Clock::now();
  eachRecord([&](const changeItem& item) { oldest = std::min(oldest, item.decided); });
  return oldest;
}

}  // namespace brinmoor::syncer
