// The shared executor: a fixed set of threads that run the program's short tasks (the entries a
// folder listing reports, the settling checks of file events, the timers' callbacks, halt's
// closing). No design starts one thread per file or folder; work goes here instead, and waits
// are timers (timer.h), not sleeping threads.
//
// A job that may wait for a transfer (a reconciliation waits until its profile's worker has
// carried its change out, a folder of a remote poll waits on the server) goes to the reconcile
// pool instead, so a stalled server can hold up reconciliations but never a timer or the end of
// the program.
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

  // The process-wide executor for short jobs, made on first use and kept until the process ends.
  static Executor& Shared();

  // The process-wide pool of 32 threads for jobs that may wait on a transfer, made on first use
  // and kept until the process ends.
  static Executor& Reconciles();

 private:
  void run();

  std::mutex mu_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;  // Guarded by mu_.
  bool stopping_ = false;                   // Guarded by mu_.
  std::vector<std::thread> threads_;
};

}  // namespace brinmoor::util
