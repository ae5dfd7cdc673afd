// Whole-file access for the settings file: reading it, writing it in place and creating its
// folder. Errors are worded as the platform words them ("open PATH: No such file or directory");
// a path that does not exist gives an error of kind platform::kNotExist, so callers can tell a
// missing file from one that cannot be read.
//
// Paths are UTF-8 text. The functions hold no state and may be called from any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/status.h"

namespace brinmoor::config {

// The whole content of the file at `path`.
Result<std::string> ReadWholeFile(const std::string& path);

// Writes `bytes` to `path`, creating the file (permission bits 0666, less the process's mask) or
// truncating it.
Status WriteWholeFile(const std::string& path, std::string_view bytes);

// Creates `folder` and every missing folder above it (permission bits 0777, less the process's
// mask). Succeeds when the folder exists already. The error names the folder that could not be
// made.
Status MakeFolders(const std::string& folder);

}  // namespace brinmoor::config
