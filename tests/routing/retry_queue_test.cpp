// The retry queue and its task, with retriers whose outcome the test decides: order, put-backs,
// the waits that must never leave the task waiting on itself, the bound on what waits beside the
// queue, and closing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/retry.h"
#include "datastore/store.h"
#include "log/activity_log.h"
#include "support/eventually.h"
#include "support/temp_dir.h"

namespace brinmoor::app {
namespace {

using namespace std::chrono_literals;
using ::brinmoor::testing::Eventually;

// What the task did, in order; a test waits on it with Eventually.
class Trace {
 public:
  void Add(std::string line) {
    std::lock_guard lock(mu_);
    lines_.push_back(std::move(line));
  }
  std::vector<std::string> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // Waits until `line` has been added `times` times.
  ::testing::AssertionResult WaitFor(const std::string& line, int times = 1) const {
    return Eventually([this] { return Lines(); },
                      ::testing::Contains(line).Times(::testing::Ge(times)));
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;  // Guarded by mu_.
};

// Fails the first `failures` tries, then succeeds. Until `hold` is released, a try waits.
class Scripted final : public retrier {
 public:
  Scripted(std::string name, Trace& trace, int failures)
      : name_(std::move(name)), trace_(trace), failures_(failures) {}
  std::string describe() const override { return name_; }
  Status retry() override {
    {
      std::unique_lock lock(mu_);
      trace_.Add(name_ + " try");
      released_.wait(lock, [&] { return !held_; });
    }
    if (tries_++ < failures_) return Status::Error(name_ + " failed");
    trace_.Add(name_ + " done");
    return Status();
  }
  void Hold() {
    std::lock_guard lock(mu_);
    held_ = true;
  }
  void Release() {
    std::lock_guard lock(mu_);
    held_ = false;
    released_.notify_all();
  }

 private:
  std::string name_;
  Trace& trace_;
  int failures_;
  int tries_ = 0;
  std::mutex mu_;
  std::condition_variable released_;
  bool held_ = false;  // Guarded by mu_.
};

// The task on a thread of the test's own; closed and joined when the test ends.
class RunningQueue {
 public:
  RunningQueue(std::size_t capacity, RetryQueue::PollerControl poller)
      : queue_(capacity, std::move(poller)) {}
  ~RunningQueue() {
    queue_.Close();
    if (task_.joinable()) task_.join();
  }
  void Start() {
    task_ = std::thread([this] { queue_.Run(); });
  }
  RetryQueue& queue() { return queue_; }
  std::thread& task() { return task_; }

 private:
  RetryQueue queue_;
  std::thread task_;
};

RetryQueue::PollerControl traced(Trace& trace) {
  return {[&trace] { trace.Add("pause"); }, [&trace] { trace.Add("resume"); }};
}

TEST(RetryQueueTest, PausesThePollerAroundEachTryAndPutsFailuresBackAtTheEnd) {
  Trace trace;
  RunningQueue running(kRetryCapacity, traced(trace));
  auto a = std::make_shared<Scripted>("a", trace, 1);
  auto b = std::make_shared<Scripted>("b", trace, 0);
  ASSERT_TRUE(running.queue().Submit(a));
  ASSERT_TRUE(running.queue().Submit(b));
  running.Start();

  ASSERT_TRUE(trace.WaitFor("resume", 3));
  EXPECT_EQ(trace.Lines(),
            (std::vector<std::string>{"pause", "a try", "resume", "pause", "b try", "b done",
                                      "resume", "pause", "a try", "a done", "resume"}));
  EXPECT_EQ(running.queue().Pending(), 0u);
}

TEST(RetryQueueTest, PutBackIntoAFullQueueDoesNotStopTheTask) {
  Trace trace;
  RunningQueue running(1, {});
  auto a = std::make_shared<Scripted>("a", trace, 1);
  auto b = std::make_shared<Scripted>("b", trace, 0);
  a->Hold();
  ASSERT_TRUE(running.queue().Submit(a));
  running.Start();
  ASSERT_TRUE(trace.WaitFor("a try"));
  // While `a` is tried, `b` takes the one place, so the failed `a` finds the queue full.
  ASSERT_TRUE(running.queue().Submit(b));
  a->Release();

  EXPECT_TRUE(trace.WaitFor("b done"));
  EXPECT_TRUE(trace.WaitFor("a done"));
}

TEST(RetryQueueTest, TheTaskNeverWaitsOnItselfAndASubmissionOfItsOwnIsRefusedWithALogEntry) {
  testing::TempDir dir;
  ASSERT_TRUE(datastore::Open(dir.Join("sync.ds")).ok());
  Trace trace;
  RetryQueue* queue = nullptr;
  auto x = std::make_shared<Scripted>("x", trace, 0);
  auto y = std::make_shared<Scripted>("y", trace, 0);
  std::atomic<bool> submitted{false};
  std::atomic<bool> yQueued{true};
  // Whatever runs on the task's own thread and submits must not wait: with one place in the
  // queue the second submission would wait for the very task that makes it.
  RetryQueue::PollerControl poller{nullptr, [&] {
                                     if (submitted.exchange(true)) return;
                                     EXPECT_TRUE(queue->Submit(x));
                                     yQueued = queue->Submit(y);
                                   }};
  {
    RunningQueue running(1, poller);
    queue = &running.queue();
    ASSERT_TRUE(queue->Submit(std::make_shared<Scripted>("a", trace, 0)));
    running.Start();
    EXPECT_TRUE(trace.WaitFor("x done"));
  }
  EXPECT_FALSE(yQueued.load());
  Result<std::vector<log::Entry>> entries = log::Get("", 0);
  ASSERT_TRUE(entries.ok());
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_EQ((*entries)[0].Log, "The retry queue is full; not retrying y");
  EXPECT_EQ((*entries)[0].Type, "Both");
  EXPECT_TRUE(datastore::Close().ok());
}

TEST(RetryQueueTest, OnlyTheTasksOwnPutBackWaitsBesideAFullQueue) {
  // Each pair the task puts back finds the one place taken by a submitter: what waits beside the
  // queue must stay the one put-back, not grow with every failed try.
  Trace trace;
  RetryQueue* queue = nullptr;
  std::atomic<std::size_t> mostPending{0};
  RetryQueue::PollerControl poller{
      nullptr, [&] {
        std::size_t now = queue->Pending();
        std::size_t seen = mostPending.load();
        while (now > seen && !mostPending.compare_exchange_weak(seen, now)) {
        }
      }};
  RunningQueue running(1, poller);
  queue = &running.queue();
  auto a = std::make_shared<Scripted>("a", trace, 2);
  auto b = std::make_shared<Scripted>("b", trace, 1);
  auto c = std::make_shared<Scripted>("c", trace, 0);
  a->Hold();
  b->Hold();
  ASSERT_TRUE(queue->Submit(a));
  running.Start();
  ASSERT_TRUE(trace.WaitFor("a try"));
  ASSERT_TRUE(queue->Submit(b));
  // Waits for the place that taking `b` frees, and lets `b` be tried only once `c` has it.
  std::thread submitter([&] {
    EXPECT_TRUE(queue->Submit(c));
    b->Release();
  });
  a->Release();

  EXPECT_TRUE(trace.WaitFor("a done"));
  EXPECT_TRUE(trace.WaitFor("b done"));
  EXPECT_TRUE(trace.WaitFor("c done"));
  submitter.join();
  EXPECT_EQ(mostPending.load(), 2u) << "the queue's one pair and the one put back";
}

TEST(RetryQueueTest, CloseReleasesWaitingSubmittersAndRefusesLateOnes) {
  Trace trace;
  RunningQueue running(1, {});
  ASSERT_TRUE(running.queue().Submit(std::make_shared<Scripted>("a", trace, 0)));
  std::atomic<int> refused{0};
  std::thread waiting([&] {
    if (!running.queue().Submit(std::make_shared<Scripted>("b", trace, 0))) ++refused;
  });
  // The submitter finds no room, since the task has not started; the close must free it.
  running.queue().Close();
  waiting.join();
  EXPECT_EQ(refused.load(), 1);
  EXPECT_FALSE(running.queue().Submit(std::make_shared<Scripted>("c", trace, 0)));

  // The task still carries out what was queued before the close, then ends.
  running.Start();
  running.task().join();
  EXPECT_EQ(trace.Lines(), (std::vector<std::string>{"a try", "a done"}));
}

TEST(RetryQueueTest, AFailureAfterCloseIsDroppedAndTheTaskEnds) {
  Trace trace;
  RunningQueue running(kRetryCapacity, {});
  ASSERT_TRUE(running.queue().Submit(std::make_shared<Scripted>("a", trace, 5)));
  running.queue().Close();
  running.Start();
  running.task().join();
  EXPECT_EQ(trace.Lines(), (std::vector<std::string>{"a try"}));
}

}  // namespace
}  // namespace brinmoor::app
