// Where the settings library looks for a user's settings file: the platform's per-user and
// system-wide settings folders, and the environment they are derived from. The settings library
// joins each folder with the file's relative name and adds the folder beside the program itself.
//
// Linux: the user folders are $XDG_CONFIG_HOME (default ~/.config) and the home folder; the
// system folders are those of $XDG_CONFIG_DIRS (default /etc/xdg).
// Windows: the user folders are the folder in %APPDATA% and the user's profile folder; the
// system folder is %APPDATA% once more.
//
// Every function reads the process environment and may be called from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace brinmoor::platform {

// The value of the environment variable `name` as UTF-8 text; empty when it is unset.
std::string EnvironmentValue(std::string_view name);

// The current user's settings folders, most important first. Empty when the current user cannot
// be looked up. An entry is empty text where the variable it comes from is unset; the caller
// keeps it in place so that the list always has the same shape.
std::vector<std::string> UserSettingsLocations();

// The system-wide settings folders, most important first, with empty entries as above.
std::vector<std::string> SystemSettingsLocations();

}  // namespace brinmoor::platform
