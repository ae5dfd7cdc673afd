// Runs a numbered batch of work items on an executor with bounded parallelism, so a pass over
// 10,000 watched folders or a folder of 10,000 new entries uses a few threads, not one each.
//
// RunBounded also works on the calling thread and waits only for the items that jobs have
// actually begun: it never waits for a job that has not started yet, so it cannot deadlock when
// every thread of the executor is busy (and it may be called from an executor job).
//
// Threading: `work` is called from several threads at once, each item exactly once.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "util/executor.h"

namespace brinmoor::util {

// Calls work(0) .. work(count - 1) on this thread and at most `helpers` jobs of `executor`, and
// returns when every item has been done.
void RunBounded(Executor& executor, std::size_t count, std::size_t helpers,
                std::function<void(std::size_t)> work);

// Calls work(0) .. work(count - 1) on at most `jobs` jobs of `executor` and returns at once;
// `work` must own everything it uses.
void PostBounded(Executor& executor, std::size_t count, std::size_t jobs,
                 std::function<void(std::size_t)> work);

// Jobs that belong to someone (a profile), each of whom holds at most `perKey` threads of the
// executor at once; a key's further jobs wait in that key's own queue, off the executor, in the
// order they were posted. A profile whose jobs all wait on a server that stalls then leaves the
// other threads to the other profiles. It must outlive every job posted through it, which the
// process-wide one does.
class BoundedByKey {
 public:
  BoundedByKey(Executor& executor, std::size_t perKey);
  BoundedByKey(const BoundedByKey&) = delete;
  BoundedByKey& operator=(const BoundedByKey&) = delete;

  // Queues a job of `key`; never blocks.
  void Post(const std::string& key, std::function<void()> job);

  std::size_t perKey() const { return perKey_; }

  // The process-wide bound over the reconcile pool (Executor::Reconciles): three quarters of its
  // threads for each profile. A reconciliation waits for its change, so this bounds how many of
  // a profile's changes are decided and not yet done: 24, for each of the default 8 workers one
  // running, one waiting behind it and one whose file waits for the flush it shares with others
  // (syncer/staged_changes.h); a profile whose server stalls still leaves a quarter to the
  // others. Made on first use and kept until the process ends.
  static BoundedByKey& Reconciles();

 private:
  struct Queue {
    std::size_t running = 0;
    std::deque<std::function<void()>> waiting;
  };
  void run(const std::string& key, std::function<void()> job);

  Executor& executor_;
  const std::size_t perKey_;
  std::mutex mu_;
  std::map<std::string, Queue> queues_;  // Guarded by mu_; only keys with a job.
};

// PostBounded for jobs of one key of `executor`.
void PostBounded(BoundedByKey& executor, const std::string& key, std::size_t count,
                 std::size_t jobs, std::function<void(std::size_t)> work);

}  // namespace brinmoor::util
