#include "support/periods.h"

namespace brinmoor::testing {
namespace {

std::string millis(util::Duration d) {
  return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

}  // namespace

std::map<std::string, std::string> PeriodsEnvironment(const util::Periods& periods) {
  std::map<std::string, std::string> env{{"BRINMOOR_SETTLE_MS", millis(periods.settle)},
                                         {"BRINMOOR_RETRY_MS", millis(periods.retry)},
                                         {"BRINMOOR_RESTART_MS", millis(periods.firstRestart)}};
  if (periods.poll) env["BRINMOOR_POLL_MS"] = millis(*periods.poll);
  // The limits on a server's answers stay the program's own unless a test sets them.
  const util::Periods defaults;
  if (periods.stall != defaults.stall) env["BRINMOOR_STALL_MS"] = millis(periods.stall);
  if (periods.answer != defaults.answer) env["BRINMOOR_ANSWER_MS"] = millis(periods.answer);
  return env;
}

}  // namespace brinmoor::testing
