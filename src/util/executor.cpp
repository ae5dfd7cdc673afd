#include "util/executor.h"

#include <algorithm>

namespace brinmoor::util {

Executor::Executor(std::size_t threads) {
  threads = std::max<std::size_t>(threads, 1);
  threads_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { run(); });
}

Executor::~Executor() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (std::thread& t : threads_) t.join();
}

void Executor::Post(std::function<void()> job) {
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    jobs_.push_back(std::move(job));
  }
  wake_.notify_one();
}

void Executor::run() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(mu_);
      wake_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
      if (jobs_.empty()) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    job();
  }
}

Executor& Executor::Shared() {
  // Enough threads to overlap the disk reads of short jobs, without growing with the number of
  // files. Never destroyed: jobs may still run while the process ends.
  static Executor* shared = new Executor(
      std::clamp<std::size_t>(std::size_t{2} * std::thread::hardware_concurrency(), 8, 32));
  return *shared;
}

Executor& Executor::Reconciles() {
  // A waiting reconciliation holds its thread until the profile's worker has carried its change
  // out. A profile's half (job_group.h) holds a decided change waiting in the queue for each of
  // its 8 workers besides the one each is carrying out, so a worker that finishes takes the next
  // change at once instead of waiting for one to be decided. Never destroyed, like the shared one.
  static Executor* reconciles = new Executor(32);
  return *reconciles;
}

}  // namespace brinmoor::util
