// Timers for the program's waits (settling of file events, the retry delay, the poll interval):
// one thread keeps the deadlines and hands each due callback to an executor, so no thread sleeps
// for a wait of its own.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "util/executor.h"

namespace brinmoor::util {

class Timers {
 public:
  using Clock = std::chrono::steady_clock;
  using Id = std::uint64_t;

  // Due callbacks run on `executor`, which must outlive this object.
  explicit Timers(Executor& executor);
  // Drops the timers that have not fired and joins the timer thread.
  ~Timers();
  Timers(const Timers&) = delete;
  Timers& operator=(const Timers&) = delete;

  // Runs `callback` on the executor once `delay` has passed. The id is never 0.
  Id After(Clock::duration delay, std::function<void()> callback);

  // Stops a timer that has not fired yet. False when it has fired already, or was cancelled.
  bool Cancel(Id id);

  // The process-wide timers, running their callbacks on the shared executor.
  static Timers& Shared();

 private:
  void run();

  Executor& executor_;
  std::mutex mu_;
  std::condition_variable changed_;
  // Keyed by (deadline, id) so equal deadlines keep their order of creation.
  std::map<std::pair<Clock::time_point, Id>, std::function<void()>> pending_;  // Guarded by mu_.
  std::map<Id, Clock::time_point> deadlines_;                                // Guarded by mu_.
  Id nextId_ = 1;                                                            // Guarded by mu_.
  bool stopping_ = false;                                                    // Guarded by mu_.
  std::thread thread_;
};

}  // namespace brinmoor::util
