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
      if (batch->next >= batch->count) return;
      item = batch->next++;
      ++batch->running;
    }
    batch->work(item);
    std::lock_guard lock(batch->mu);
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

}  // namespace

void RunBounded(Executor& executor, std::size_t count, std::size_t helpers,
                std::function<void(std::size_t)> work) {
  if (count == 0) return;
  std::shared_ptr<Batch> batch = makeBatch(count, std::move(work));
  post(executor, batch, std::min(helpers, count - 1));
  drain(batch);
  std::unique_lock lock(batch->mu);
  batch->finished.wait(lock, [&] { return batch->next >= batch->count && batch->running == 0; });
}

void PostBounded(Executor& executor, std::size_t count, std::size_t jobs,
                 std::function<void(std::size_t)> work) {
  if (count == 0) return;
  post(executor, makeBatch(count, std::move(work)), std::clamp<std::size_t>(jobs, 1, count));
}

}  // namespace brinmoor::util
