#include "util/job_group.h"

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "util/executor.h"

namespace brinmoor::util {

namespace {

struct Batch {
  std::mutex mu;
  std::condition_variable finished;
  std::size_t next = 0;     // Guarded by mu.
  std::size_t running = 0;  // Guarded by mu.
  std::size_t count = 0;
  std::function<void(std::size_t)> work;
};

void drain(const std::shared_ptr<Batch>& batch) {
  for (;;) {
    std::size_t item;
    {
      std::lock_guard lock(batch->mu);
      // A job that starts after the last item was claimed leaves here without touching `work`.
      // That is why RunBounded may return while some of its helper jobs are still queued.
      if (batch->next >= batch->count) return;
      item = batch->next++;
      ++batch->running;
    }
    batch->work(item);
    std::lock_guard lock(batch->mu);
    // Both conditions are needed: `running` also drops to 0 between two items while others are
    // still unclaimed.
    if (--batch->running == 0 && batch->next >= batch->count) batch->finished.notify_all();
  }
}

std::shared_ptr<Batch> makeBatch(std::size_t count, std::function<void(std::size_t)> work) {
  auto batch = std::make_shared<Batch>();
  batch->count = count;
  batch->work = std::move(work);
  return batch;
}

void post(Executor& executor, const std::shared_ptr<Batch>& batch, std::size_t jobs) {
  for (std::size_t i = 0; i < jobs; ++i) executor.Post([batch] { drain(batch); });
}

void post(BoundedByKey& executor, const std::string& key, const std::shared_ptr<Batch>& batch,
          std::size_t jobs) {
  for (std::size_t i = 0; i < jobs; ++i) executor.Post(key, [batch] { drain(batch); });
}

}  // namespace

void RunBounded(Executor& executor, std::size_t count, std::size_t helpers,
                std::function<void(std::size_t)> work) {
  if (count == 0) return;
  std::shared_ptr<Batch> batch = makeBatch(count, std::move(work));
  // The calling thread is one of the workers, so count - 1 helpers are enough: 5 items with 8
  // helpers post 4 jobs, and a single item posts none.
  post(executor, batch, std::min(helpers, count - 1));
  drain(batch);
  std::unique_lock lock(batch->mu);
  batch->finished.wait(lock, [&] { return batch->next >= batch->count && batch->running == 0; });
}

void PostBounded(Executor& executor, std::size_t count, std::size_t jobs,
                 std::function<void(std::size_t)> work) {
  if (count == 0) return;
  // At least one job is posted even for `jobs` of 0, since the caller does none of the work. The
  // early return for an empty batch also keeps the clamp's lower bound from exceeding its upper
  // one.
  post(executor, makeBatch(count, std::move(work)), std::clamp<std::size_t>(jobs, 1, count));
}

BoundedByKey::BoundedByKey(Executor& executor, std::size_t perKey)
    : executor_(executor), perKey_(std::max<std::size_t>(perKey, 1)) {}

void BoundedByKey::Post(const std::string& key, std::function<void()> job) {
  {
    std::lock_guard lock(mu_);
    Queue& queue = queues_[key];
    // `running` counts jobs handed to the executor, begun or not. With a bound of 2, a key's third
    // job waits here until run finishes one of the first two.
    if (queue.running >= perKey_) {
      queue.waiting.push_back(std::move(job));
      return;
    }
    ++queue.running;
  }
  executor_.Post([this, key, job = std::move(job)]() mutable { run(key, std::move(job)); });
}

void BoundedByKey::run(const std::string& key, std::function<void()> job) {
  // The thread goes on with its key's next job while one waits: the key never holds more
  // threads than its bound, and the other threads serve the other keys meanwhile.
  for (;;) {
    job();
    std::lock_guard lock(mu_);
    auto it = queues_.find(key);
    if (it->second.waiting.empty()) {
      // The slot is given up only when nothing waits; otherwise it passes to the next job and
      // `running` stays as it is. The entry goes with its last slot, so the map does not keep idle
      // keys.
      if (--it->second.running == 0) queues_.erase(it);
      return;
    }
    job = std::move(it->second.waiting.front());
    it->second.waiting.pop_front();
  }
}

BoundedByKey& BoundedByKey::Reconciles() {
  static BoundedByKey* reconciles =
      new BoundedByKey(Executor::Reconciles(), Executor::Reconciles().threadCount() * 3 / 4);
  return *reconciles;
}

void PostBounded(BoundedByKey& executor, const std::string& key, std::size_t count,
                 std::size_t jobs, std::function<void(std::size_t)> work) {
  if (count == 0) return;
  post(executor, key, makeBatch(count, std::move(work)), std::clamp<std::size_t>(jobs, 1, count));
}

}  // namespace brinmoor::util
