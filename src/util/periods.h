// The program's waiting periods. The defaults are the program's own; tests shorten them (in
// process through the setters, or for the program binary through the internal environment
// variables that main reads: BRINMOOR_SETTLE_MS, BRINMOOR_RETRY_MS, BRINMOOR_POLL_MS).
#pragma once

#include <chrono>

namespace brinmoor::util {

using Duration = std::chrono::steady_clock::duration;

// How long a changed local file must stay unchanged before it is handled (3 s).
Duration SettlePeriod();
void SetSettlePeriod(Duration d);

// How long a failed reconciliation waits before it is tried again (5 s).
Duration RetryWait();
void SetRetryWait(Duration d);

}  // namespace brinmoor::util
