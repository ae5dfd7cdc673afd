/*
 * Runs queued jobs on threads started on demand. enqueue adds a job and starts a thread when the
 * idle ones are too few; each thread loops in work until it idles out or shutdown stops it. All
 * counts and lists change under mu_, while jobs and joins run outside it.
 */
#include "web/connection_pool.h"

#include <chrono>

namespace brinmoor::web {
namespace {

constexpr std::chrono::seconds kIdleEnd{30};

}  // namespace

ConnectionPool::ConnectionPool(std::size_t kept, std::size_t most) : kept_(kept), most_(most) {}

ConnectionPool::~ConnectionPool() {
  shutdown();
}

void ConnectionPool::enqueue(std::function<void()> job) {
  std::list<Worker> ended;
  {
    std::lock_guard lock(mu_);
    jobs_.push_back(std::move(job));
    // With two idle threads and three queued jobs, a third thread starts, unless most_ are already
    // live.
    if (jobs_.size() > idle_ && live_ < most_) {
      // Threads that ended on their own are joined here, away from the lock's other users.
      for (auto it = workers_.begin(); it != workers_.end();) {
        auto next = std::next(it);
        if (it->finished) ended.splice(ended.end(), workers_, it);
        it = next;
      }
      Worker& worker = workers_.emplace_back();
      ++live_;
      worker.thread = std::thread([this, &worker] { work(worker); });
    }
  }
  wake_.notify_one();
  for (Worker& worker : ended) worker.thread.join();
}

void ConnectionPool::work(Worker& self) {
  std::unique_lock lock(mu_);
  for (;;) {
    ++idle_;
    const bool woken =
        wake_.wait_for(lock, kIdleEnd, [this] { return stopping_ || !jobs_.empty(); });
    --idle_;
    // Even when stopping, a thread leaves only once the queue is empty, so jobs already queued
    // still run.
    if (jobs_.empty() && (stopping_ || (!woken && live_ > kept_))) break;
    if (jobs_.empty()) continue;
    std::function<void()> job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    job();
    lock.lock();
  }
  --live_;
  self.finished = true;
}

void ConnectionPool::shutdown() {
  std::list<Worker> all;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    // Splicing moves no Worker in memory, so running threads keep valid references.
    all.splice(all.end(), workers_);
  }
  wake_.notify_all();
  for (Worker& worker : all) {
    if (worker.thread.joinable()) worker.thread.join();
  }
}

}  // namespace brinmoor::web
