// The interrupt (Ctrl-C) and the request to terminate, delivered to one waiting thread instead
// of interrupting whatever code happens to run.
//
// On Linux the signals SIGINT and SIGTERM are blocked in every thread and taken by sigwait on a
// thread of their own. The mask is inherited by threads created later, so
// BlockTerminationSignals must run in main before any thread starts. On Windows the console's
// control events (Ctrl-C, Ctrl-Break, closing the console, log-off and shut-down) are handled.
#pragma once

#include <functional>

namespace brinmoor::platform {

// Keeps the termination signals from being delivered asynchronously to any thread started from
// now on. Call once, first thing in main, while the process has a single thread.
void BlockTerminationSignals();

// Starts the thread that waits for termination signals and calls `onSignal` on it once per
// signal received. Call once; the thread lives until the process ends. `onSignal` may block (it
// normally ends the process); on Linux signals that arrive meanwhile wait, on Windows each
// console event comes on a thread of its own, so `onSignal` must be safe to enter twice at once.
void WatchTerminationSignals(std::function<void()> onSignal);

}  // namespace brinmoor::platform
