// The randomized fault run of the real program: the stand-in server, the fault proxy between
// it and the program, one profile (both ways) over a local folder and a server folder, and two
// owners changing their own files on either side while the proxy resets, stalls and cuts
// connections, the server answers 5xx and the program is killed and started again. Each round
// ends with every fault stopped, a wait for quiet, and the check (trees equal, every file at its
// owner's last version, deleted entries gone, no temporary file); the run stops after the first
// round that fails. Every random choice comes from the seed, on a virtual clock, so a seed gives
// the same operations and faults in the same order (the program's own timing still varies).
//
// RunChaos is called from one thread; it starts and ends every process it needs, also when it
// is asked to stop early.
#pragma once

#include <atomic>
#include <cstdint>
#include <ostream>
#include <string>

#include "chaos/trees.h"

namespace brinmoor::chaos {

struct Options {
  int seconds = 60;       // of faults in all, over the rounds
  int roundSeconds = 60;  // of faults in one round, before its quiet and check
  std::uint64_t seed = 1;
  int quietSeconds = 90;                    // upper bound of the wait for quiet after a round
  std::ostream* out = nullptr;              // progress and diagnostics; none when null
  const std::atomic<bool>* stop = nullptr;  // set to end the run early
};

struct Summary {
  int rounds = 0;  // rounds checked
  int kills = 0;
  int faults = 0;  // proxy faults and 5xx rules
  int files = 0;   // files the owners made
  // Bursts of deletions the profile held for the user's word, let go on as the owners meant
  // them; a deletion the owners did not make then shows as a lost file.
  int confirmations = 0;
  // Rounds at rest whose profile state word did not say "synchronized".
  int stateWrong = 0;
  Counts counts;
  int anomalies = 0;  // owners' files changed or deleted by the program mid-run
  int sanitizerReports = 0;
  int crashes = 0;         // instances that ended by themselves, or that did not serve
  bool quiet = true;       // every round reached quiet before its deadline
  std::string setupError;  // why the run could not start
  bool ok() const {
    return setupError.empty() && counts.ok() && anomalies == 0 && sanitizerReports == 0 &&
           crashes == 0 && quiet && stateWrong == 0;
  }
};

Summary RunChaos(const Options& options);

// "rounds=N kills=K faults=F confirmations=C state_wrong=W files=M lost=0 corrupted=0 resurrected=0
// stray_temp=0 diverged=0".
std::string SummaryLine(const Summary& summary);

}  // namespace brinmoor::chaos
