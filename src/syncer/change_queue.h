// ChangeQueue: the decided changes of one profile, in the order they were decided, and the hand
// over to the profile's workers. Several workers take records at once, but a record is handed
// out only when it touches nothing that a record still running, or one decided before it and
// still waiting, touches too: two changes of one path, or of a folder and anything below it,
// never overlap and run in the order decided. So a folder is made before anything inside it is
// written, and a folder's deletion waits for the changes below it.
//
// Room is counted in waiting records; a record that runs has left the queue.
//
// Threading: every member may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace brinmoor::syncer {

struct changeItem;

// Whether two paths within a profile (slash-separated, "" for the root) are one path or one lies
// below the other.
bool ScopesOverlap(const std::string& a, const std::string& b);

class ChangeQueue {
 public:
  using Clock = std::chrono::steady_clock;

  explicit ChangeQueue(std::size_t capacity);
  ChangeQueue(const ChangeQueue&) = delete;
  ChangeQueue& operator=(const ChangeQueue&) = delete;

  // Waits while `capacity` records wait. False when the queue is (or becomes) closed; the record
  // is then dropped.
  bool Send(std::shared_ptr<changeItem> item);

  // The earliest waiting record that is free to run, waiting until there is one. Null once the
  // queue is closed and no record waits. The caller runs it and then calls Finished.
  std::shared_ptr<changeItem> Take();

  // The record taken has been carried out and its result taken by its submitter.
  void Finished(const changeItem& item);

  // Refuses further records and wakes every waiter; waiting records are still handed out.
  void Close();
  bool closed() const;

  std::size_t waiting() const;
  std::size_t running() const;

  // How many records, waiting or running, act on exactly `scope` (change_item.h).
  std::size_t onScope(const std::string& scope) const;

  // How many records, waiting or running, act on an entry of the folder `folder` (a side's
  // identity of the folder; never counted for an empty one).
  std::size_t inFolder(const std::string& folder) const;

  // When the earliest record still waiting or running was decided; now when there is none.
  Clock::time_point oldestDecided() const;

 private:
  // The index in waiting_ of the earliest record free to run, or waiting_.size().
  std::size_t nextFree() const;
  // Calls `visit` with every record waiting or running; mu_ is held by the caller.
  template <class Visit>
  void eachRecord(Visit visit) const;

  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::deque<std::shared_ptr<changeItem>> waiting_;  // Guarded by mu_; in decided order.
  std::vector<const changeItem*> running_;           // Guarded by mu_.
  bool closed_ = false;                              // Guarded by mu_.
};

}  // namespace brinmoor::syncer
