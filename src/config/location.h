// The candidate places of a settings file, in order of priority: the user's settings folders,
// the system's, and last the folder of the program itself. Which folders those are depends on
// the platform (platform/settings_locations.h).
//
// Reads the environment and the current folder; any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace brinmoor::config {

// The candidate full paths for `cfgPath`, a relative path such as
// "brinmoor-sync/settings.json": each user and system folder joined with `cfgPath` (an empty
// folder, from an unset variable, stays in the list as empty text), then the last element of
// `cfgPath` in the folder of `programPath` (the program's invocation path, its first
// command-line argument) made absolute, or in "." when that cannot be done.
std::vector<std::string> StandardFileLocations(std::string_view cfgPath,
                                               std::string_view programPath);

}  // namespace brinmoor::config
