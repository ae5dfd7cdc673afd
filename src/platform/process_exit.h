// Ending the process from any thread. The program ends through halt, a failed write of the
// activity log or a broken internal check; two of these may race (an interrupt while the log
// fails), and the first one wins: later callers wait until the process is gone.
#pragma once

#include <string_view>

namespace brinmoor::platform {

// Writes `message` and a line end to standard error (nothing when empty), flushes the standard
// streams and ends the process with `status`, without running static destructors while other
// threads still work.
[[noreturn]] void EndProcess(int status, std::string_view message);

}  // namespace brinmoor::platform
