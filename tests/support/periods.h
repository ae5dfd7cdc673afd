// The program's waiting periods as tests set them: the short ones the engine's tests run with,
// a scope that sets periods and puts the earlier ones back at its end, and the environment that
// gives the program binary the same periods.
#pragma once

#include <chrono>
#include <map>
#include <string>

#include "util/periods.h"

namespace brinmoor::testing {

// A few hundred milliseconds each: long enough for a burst of events to settle as one change,
// short enough that a test of a retry or a restart is over in a second.
inline constexpr util::Periods kShortPeriods{.settle = std::chrono::milliseconds(200),
                                             .retry = std::chrono::milliseconds(300),
                                             .firstRestart = std::chrono::milliseconds(200),
                                             .poll = std::chrono::milliseconds(300)};

// Sets `periods` for the life of the object.
class ScopedPeriods {
 public:
  explicit ScopedPeriods(const util::Periods& periods) : before_(util::CurrentPeriods()) {
    util::SetPeriods(periods);
  }
  ~ScopedPeriods() { util::SetPeriods(before_); }
  ScopedPeriods(const ScopedPeriods&) = delete;
  ScopedPeriods& operator=(const ScopedPeriods&) = delete;

 private:
  util::Periods before_;
};

// The internal environment variables that give the program binary `periods`.
std::map<std::string, std::string> PeriodsEnvironment(const util::Periods& periods);

}  // namespace brinmoor::testing
