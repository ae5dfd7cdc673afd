// The shared executor: a fixed set of threads that run the program's short tasks (the entries a
// folder listing reports, the settling checks of file events, the folders of a remote poll).
// No design starts one thread per file or folder; work goes here instead, and waits are timers
// (timer.h), not sleeping threads.
//
// The queue of jobs is unbounded, so Post never blocks. A job must never wait for another job
// of the same executor: with every thread waiting, the waited-for job could never run.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace brinmoor::util {

class Executor {
 public:
  // Starts `threads` threads (at least one).
  explicit Executor(std::size_t threads);
  // Runs the jobs already posted, then joins the threads.
  ~Executor();
  Executor(const Executor&) = delete;
  Executor& operator=(const Executor&) = delete;

  // Queues a job; never blocks. Jobs posted after destruction began are dropped.
  void Post(std::function<void()> job);

  std::size_t threadCount() const { return threads_.size(); }

  // The process-wide executor, made on first use and kept until the process ends.
  static Executor& Shared();

 private:
  void run();

  std::mutex mu_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;  // Guarded by mu_.
  bool stopping_ = false;                   // Guarded by mu_.
  std::vector<std::thread> threads_;
};

}  // namespace brinmoor::util
