/*
 * Checks that timers fire by deadline rather than by order of registration, that a cancelled one
 * stays silent, and that an Executor has run its queued jobs by the time its destructor returns.
 */
#include "util/timer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <vector>

namespace brinmoor::util {
namespace {

using namespace std::chrono_literals;

TEST(Timers, FireInDeadlineOrderAndCancelledOnesNever) {
  Executor executor(2);
  Timers timers(executor);
  std::mutex mu;
  std::vector<int> fired;
  std::promise<void> last;
  auto record = [&](int n) {
    std::lock_guard lock(mu);
    fired.push_back(n);
  };
  // Registered first but due last, so its promise marks the end: by then 1 and 2 must be in the
  // list, and an uncancelled 99 would be too.
  timers.After(60ms, [&] {
    record(3);
    last.set_value();
  });
  Timers::Id cancelled = timers.After(30ms, [&] { record(99); });
  timers.After(10ms, [&] { record(1); });
  timers.After(40ms, [&] { record(2); });
  EXPECT_TRUE(timers.Cancel(cancelled));
  EXPECT_FALSE(timers.Cancel(cancelled));
  ASSERT_EQ(last.get_future().wait_for(5s), std::future_status::ready);
  std::lock_guard lock(mu);
  EXPECT_EQ(fired, (std::vector<int>{1, 2, 3}));
}

TEST(Executor, ManyJobsRunOnFewThreads) {
  std::atomic<int> done{0};
  {
    Executor executor(4);
    for (int i = 0; i < 10000; ++i) executor.Post([&] { ++done; });
  }
  EXPECT_EQ(done.load(), 10000);
}

}  // namespace
}  // namespace brinmoor::util
