// The service: runs the program once start-up has read the settings. It starts the parts in a
// fixed order (startServer): the store, the web server (prepared, not yet listening), the local
// change monitor and the remote change poller with their change handlers, the stored profiles,
// the retry task, and serving the web interface on the loopback interface; once it listens,
// every active profile starts, side by side and without holding up the page (restarts.h). Each
// part it opens gets its closing step in halt (halt.h).
//
// With the tray, the service runs on a thread of its own while the main thread runs the tray
// icon's loop; when the loop ends (the user chose Exit, or no icon could be shown) the program
// halts.
//
// Threading: RunService is called once, by main, on the main thread.
#pragma once

#include <string>

#include "util/periods.h"

namespace brinmoor::program {

struct ServiceSettings {
  std::string port;     // decimal text
  std::string dataDir;  // the settings file's folder; the store and the key file live there
  util::Duration remotePolling{};
  bool skipTray = false;
};

// Without the tray, runs startServer on the calling thread and returns only if it does. With
// the tray, runs the tray loop on the calling thread and halts when it ends; never returns.
void RunService(const ServiceSettings& settings);

// Runs the service in the order above. Start-up failures and a serving error end the program
// through halt; a profile that cannot start is written to the activity log ("Error starting
// profile: <error>", type "Both"), started again after a growing wait, and the others go on.
// Returns only if serving ends without an error.
void startServer(const std::string& port, const std::string& dataDir, util::Duration remotePolling);

}  // namespace brinmoor::program
