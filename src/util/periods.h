// The program's waiting periods. The defaults are the program's own; tests shorten them (in
// process through the setters, or for the program binary through the internal environment
// variables that main reads: BRINMOOR_SETTLE_MS, BRINMOOR_RETRY_MS, BRINMOOR_POLL_MS,
// BRINMOOR_CONNECT_MS, BRINMOOR_STALL_MS).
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

// How long a request to a server may take to connect (30 s), whatever the whole-request
// time-out.
Duration ConnectTimeout();
void SetConnectTimeout(Duration d);

// How long a request to a server may go on with less than a byte a second moving either way
// before it is ended (60 s): a server that stalls, or drips an answer out slower than that,
// never holds a request for good. Counted in whole seconds, at least one.
Duration StallLimit();
void SetStallLimit(Duration d);

}  // namespace brinmoor::util
