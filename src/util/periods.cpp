#include "util/periods.h"

#include <mutex>

namespace brinmoor::util {
namespace {

std::mutex mu;
Periods current;  // Guarded by mu.

}  // namespace

Periods CurrentPeriods() {
  std::lock_guard lock(mu);
  return current;
}

void SetPeriods(const Periods& periods) {
  std::lock_guard lock(mu);
  current = periods;
}

// Separate getter calls may straddle a SetPeriods; values that must match come from one
// CurrentPeriods copy.
Duration SettlePeriod() {
  return CurrentPeriods().settle;
}

Duration RetryWait() {
  return CurrentPeriods().retry;
}

Duration FirstRestartWait() {
  return CurrentPeriods().firstRestart;
}

Duration ConnectTimeout() {
  return CurrentPeriods().connect;
}

Duration StallLimit() {
  return CurrentPeriods().stall;
}

Duration AnswerLimit() {
  return CurrentPeriods().answer;
}

}  // namespace brinmoor::util
