/*
 * Keeps each pending timer in two maps, one ordered by deadline for the timer thread and one by id
 * for Cancel; both change together under one mutex. The thread sleeps until the earliest deadline
 * and posts due callbacks to the executor, so it runs none itself.
 */
#include "util/timer.h"

namespace brinmoor::util {

Timers::Timers(Executor& executor) : executor_(executor), thread_([this] { run(); }) {}

Timers::~Timers() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

Timers::Id Timers::After(Clock::duration delay, std::function<void()> callback) {
  std::lock_guard lock(mu_);
  Id id = nextId_++;
  Clock::time_point deadline = Clock::now() + delay;
  pending_.emplace(std::make_pair(deadline, id), std::move(callback));
  deadlines_.emplace(id, deadline);
  // The new deadline may be earlier than the one the thread sleeps towards, so it must look again.
  changed_.notify_all();
  return id;
}

bool Timers::Cancel(Id id) {
  std::lock_guard lock(mu_);
  auto it = deadlines_.find(id);
  if (it == deadlines_.end()) return false;
  // No wake-up is needed: the thread at worst wakes at the old deadline and looks at the map
  // afresh.
  pending_.erase(std::make_pair(it->second, id));
  deadlines_.erase(it);
  return true;
}

void Timers::run() {
  std::unique_lock lock(mu_);
  while (!stopping_) {
    if (pending_.empty()) {
      changed_.wait(lock);
      continue;
    }
    auto first = pending_.begin();
    // A copy: the timer may be cancelled, and its node freed, while this thread waits.
    const Clock::time_point deadline = first->first.first;
    if (deadline > Clock::now()) {
      changed_.wait_until(lock, deadline);
      continue;
    }
    std::function<void()> callback = std::move(first->second);
    // The id is read from the node, so this erase must precede the next. From here on Cancel
    // returns false, even if the executor has not yet run the callback.
    deadlines_.erase(first->first.second);
    pending_.erase(first);
    executor_.Post(std::move(callback));
  }
}

Timers& Timers::Shared() {
  static Timers* shared = new Timers(Executor::Shared());
  return *shared;
}

}  // namespace brinmoor::util
