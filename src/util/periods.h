// The program's waiting periods, in one place. The defaults are the program's own. A test sets
// the periods it wants in one line (SetPeriods, or the test support's ScopedPeriods); the program
// binary takes them from the internal environment variables that main reads
// (BRINMOOR_SETTLE_MS, BRINMOOR_RETRY_MS, BRINMOOR_RESTART_MS, BRINMOOR_POLL_MS,
// BRINMOOR_CONNECT_MS, BRINMOOR_STALL_MS and BRINMOOR_ANSWER_MS).
//
// Threading: read and set from any thread; a read sees one whole set of periods.
#pragma once

#include <chrono>
#include <optional>

namespace brinmoor::util {

using Duration = std::chrono::steady_clock::duration;

struct Periods {
  // How long a changed local file must stay unchanged before it is handled.
  Duration settle = std::chrono::seconds(3);
  // How long a failed reconciliation waits before it is tried again.
  Duration retry = std::chrono::seconds(5);
  // The first wait before a profile that could not start is started again; each further one
  // doubles, up to five minutes.
  Duration firstRestart = std::chrono::seconds(5);
  // The pause between two polls of the server, in place of the settings' remotePollingSeconds.
  std::optional<Duration> poll;
  // How long a request to a server may take to connect, and how long it may go on with less
  // than a byte a second, whatever the whole-request time-out.
  Duration connect = std::chrono::seconds(30);
  Duration stall = std::chrono::seconds(60);
  // How long a small request to a server (a listing, an entry's record, a folder made, a
  // token) may wait for the first byte of its answer when no whole-request time-out is set: a
  // server that accepts and then says nothing is seen as unreachable this soon, while a long
  // transfer that keeps moving is bounded by the stall limit alone.
  Duration answer = std::chrono::seconds(30);
};

Periods CurrentPeriods();
void SetPeriods(const Periods& periods);

// The single periods of CurrentPeriods.
Duration SettlePeriod();
Duration RetryWait();
Duration FirstRestartWait();
Duration ConnectTimeout();
Duration StallLimit();
Duration AnswerLimit();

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
