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
#include <functional>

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

}  // namespace brinmoor::util
