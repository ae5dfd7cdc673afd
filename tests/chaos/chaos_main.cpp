// The fault run from the command line, for bench/chaos:
//   brinmoor-chaos [seconds] [seed]
// runs rounds of 60 s of faults (BRINMOOR_CHAOS_ROUND_SECONDS changes it; the last round may be
// shorter) until `seconds` have passed or a round
// fails, prints its progress and diagnostics, and as its last line the counts. A seed of 0 or
// none draws one, which is printed first. Exit status 0 when every count is 0 and nothing else
// went wrong, 1 otherwise, 2 for bad arguments. An interrupt ends the run after the step under
// way, with every process it started ended and its folders removed.
#include <signal.h>

#include <atomic>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <random>
#include <string>

#include "chaos/chaos_run.h"

namespace {

std::atomic<bool> interrupted{false};

void onSignal(int) {
  interrupted = true;
}

bool parse(const char* text, std::uint64_t& value) {
  char* end = nullptr;
  value = std::strtoull(text, &end, 10);
  return end != text && *end == '\0';
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t seconds = 120;
  std::uint64_t seed = 0;
  if (argc > 3 || (argc > 1 && !parse(argv[1], seconds)) || (argc > 2 && !parse(argv[2], seed))) {
    std::cerr << "usage: brinmoor-chaos [seconds] [seed]\n";
    return 2;
  }
  if (seed == 0) seed = std::random_device{}() | 1;
  struct sigaction action {};
  action.sa_handler = onSignal;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGHUP, &action, nullptr);
  signal(SIGPIPE, SIG_IGN);

  brinmoor::chaos::Options options;
  options.seconds = static_cast<int>(seconds);
  options.seed = seed;
  options.out = &std::cout;
  options.stop = &interrupted;
  if (const char* round = std::getenv("BRINMOOR_CHAOS_ROUND_SECONDS")) {
    options.roundSeconds = std::atoi(round);
  }
  brinmoor::chaos::Summary summary;
  // An exception must unwind the run, whose destructors end the processes it started.
  try {
    summary = brinmoor::chaos::RunChaos(options);
  } catch (const std::exception& e) {
    summary.setupError = std::string("the run failed: ") + e.what();
  }
  if (!summary.setupError.empty())
    std::cout << "chaos: setup failed: " << summary.setupError << "\n";
  if (summary.anomalies > 0) std::cout << "anomalies=" << summary.anomalies << "\n";
  if (summary.sanitizerReports > 0)
    std::cout << "sanitizer_reports=" << summary.sanitizerReports << "\n";
  if (summary.crashes > 0) std::cout << "crashes=" << summary.crashes << "\n";
  if (!summary.quiet) std::cout << "quiet=no\n";
  std::cout << "seed=" << seed << "\n" << brinmoor::chaos::SummaryLine(summary) << std::endl;
  return summary.ok() && !interrupted ? 0 : 1;
}
