// Bounded batches on an executor, and the bound per key that keeps one profile's waiting jobs
// from taking every thread of the pool.
#include "util/job_group.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "support/eventually.h"
#include "util/executor.h"

namespace brinmoor::util {
namespace {

using namespace std::chrono_literals;

// Jobs that wait until the test lets them go, counting how many run at once.
class Gate {
 public:
  std::function<void()> Job() {
    return [this] {
      std::unique_lock lock(mu_);
      ++running_;
      peak_ = std::max(peak_, running_);
      changed_.notify_all();
      changed_.wait(lock, [&] { return open_; });
      --running_;
      ++done_;
      changed_.notify_all();
    };
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    changed_.notify_all();
  }
  bool WaitForRunning(int n) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, 20s, [&] { return running_ >= n; });
  }
  bool WaitForDone(int n) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, 20s, [&] { return done_ >= n; });
  }
  int Peak() {
    std::lock_guard lock(mu_);
    return peak_;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  int running_ = 0;  // Guarded by mu_.
  int peak_ = 0;     // Guarded by mu_.
  int done_ = 0;     // Guarded by mu_.
  bool open_ = false;
};

TEST(BoundedByKey, OneKeysWaitingJobsLeaveTheOtherThreadsToTheOtherKeys) {
  auto pool = std::make_unique<Executor>(4);
  BoundedByKey bounded(*pool, 2);
  Gate stalled;
  // More jobs than the pool has threads, all waiting as behind a stalled server.
  for (int i = 0; i < 10; ++i) bounded.Post("stalled", stalled.Job());
  ASSERT_TRUE(stalled.WaitForRunning(2));

  std::atomic<int> healthy{0};
  for (int i = 0; i < 5; ++i) bounded.Post("healthy", [&] { ++healthy; });
  EXPECT_TRUE(testing::Eventually([&] { return healthy.load() == 5; }))
      << "the healthy key's jobs waited behind the stalled key's";
  stalled.Open();
  EXPECT_TRUE(stalled.WaitForDone(10)) << "every waiting job runs in the end";
  EXPECT_EQ(stalled.Peak(), 2) << "a key never holds more threads than its bound";
  pool.reset();  // its threads are done with the bound before it goes
}

TEST(BoundedByKey, BatchesOfAKeyRunEachItemOnce) {
  auto pool = std::make_unique<Executor>(4);
  BoundedByKey bounded(*pool, 2);
  constexpr std::size_t kItems = 1000;
  std::vector<std::atomic<int>> seen(kItems);
  std::atomic<std::size_t> finished{0};
  for (const char* key : {"a", "b"}) {
    PostBounded(bounded, key, kItems, 8, [&](std::size_t i) {
      ++seen[i];
      ++finished;
    });
  }
  ASSERT_TRUE(testing::Eventually([&] { return finished.load() == 2 * kItems; }));
  for (std::size_t i = 0; i < kItems; ++i) EXPECT_EQ(seen[i].load(), 2) << i;
  pool.reset();
}

}  // namespace
}  // namespace brinmoor::util
