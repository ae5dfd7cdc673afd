// The engine as the service runs it, for the benchmarks that time a profile's start without
// the program around it: the store, the local monitor, the remote poller, the change handlers
// and the retry task, with the program's own periods, and one profile between a local folder
// and a server folder.
//
// Once per process, on its main thread, while a brinmoorclient::CurlGlobal lives.
#pragma once

#include <memory>
#include <string>

#include "base/status.h"
#include "syncer/profile.h"

namespace brinmoor::bench {

// Opens the store file `storeFile`, starts the engine's parts and makes the profile named
// "bench" between `localDir` and /v1/file/`remoteName` on the server at `url`; the caller
// starts it. The first failure's status otherwise.
Result<std::shared_ptr<syncer::Profile>> PrepareEngine(
    const std::string& url, const std::string& user, const std::string& password,
    const std::string& storeFile, const std::string& localDir, const std::string& remoteName);

}  // namespace brinmoor::bench
