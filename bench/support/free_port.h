// A port for the program to listen on.
#pragma once

namespace brinmoor::bench {

// A port on 127.0.0.1 that was free a moment ago; -1 when none could be had.
int FreeLoopbackPort();

}  // namespace brinmoor::bench
