// The program's single way out. Every end goes through halt: an interrupt or termination
// signal, the tray's Exit item, a fatal start-up or serving error. halt waits one second, writes
// its message to standard error, closes what the service opened and ends the process with
// status 1, also on an orderly shutdown.
//
// The service registers a closing step for each part as it opens it; halt runs the registered
// steps in the order of ClosingStep and skips the parts never opened.
//
// Threading: any thread may call either function at any time. When several threads halt at
// once, the first one's message is written and the process ends once; the others wait for it.
#pragma once

#include <functional>
#include <string_view>

namespace brinmoor::program {

// The parts halt closes, in the order it closes them.
enum class ClosingStep { kStore, kRetryQueue, kLocalMonitor, kRemotePoller };

// Sets (or replaces) how `which` is closed. A step set after halt has begun closing is not run.
// `close` runs on a thread of its own choosing and must not wait for anything that waits for it.
void SetClosingStep(ClosingStep which, std::function<void()> close);

// Ends the program as described above; never returns.
[[noreturn]] void halt(std::string_view msg);

}  // namespace brinmoor::program
