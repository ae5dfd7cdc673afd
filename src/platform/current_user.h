// The current user of the operating system and the user's home folder.
//
// Reads the process environment and the system's user database; any thread.
#pragma once

#include <string>

#include "base/status.h"

namespace brinmoor::platform {

// The home folder of the current user as the operating system gives it: on Linux $HOME when it
// is set, otherwise the user's entry in the password database; on Windows the user's profile
// folder. Fails with the system's text when the user cannot be looked up.
Result<std::string> CurrentUserHome();

}  // namespace brinmoor::platform
