// The raw loopback pieces the benchmarks that talk to a program over their own sockets share:
// a free port, a connection, a send that goes on until all is out, and the figures of a
// process's status file.
//
// Functions; any thread.
#pragma once

#include <netinet/in.h>
#include <sys/types.h>

#include <string>

namespace brinmoor::bench {

// 127.0.0.1:`port`; port 0 lets bind choose a free one.
sockaddr_in LoopbackAddress(int port);

// A port on 127.0.0.1 that was free a moment ago; -1 when none could be had.
int FreeLoopbackPort();

// A new connection to 127.0.0.1:`port` (close-on-exec), or -1.
int ConnectLoopback(int port);

// Sends all of `data` on `fd`, in as many sends as it takes; false when the peer stopped taking
// it. Never raises SIGPIPE.
bool SendAll(int fd, const std::string& data);

// The number of kB after `field` ("VmRSS:", "VmHWM:") in /proc/<pid>/status; 0 when the process
// or the field is not there.
long ProcStatusKib(pid_t pid, const std::string& field);

// The text percent-encoded for a query (every byte but letters, digits and "-._~").
std::string QueryEncode(const std::string& text);

}  // namespace brinmoor::bench
