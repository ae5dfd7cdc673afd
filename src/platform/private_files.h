// Files only their owner may read: the program's data folder, its store, its key and its
// settings hold passwords, tokens and the user's folder names, so no other user of the machine
// may read them. On Windows the files sit in the user's own profile folder, whose access list
// already keeps other users out; there the call changes nothing.
//
// Threading: any thread.
#pragma once

#include <string>

#include "base/status.h"

namespace brinmoor::platform {

// Takes every permission for group and others away from `path` (a folder keeps 0700 at most, a
// file 0600 at most). True when it had any to take, false when it was private already or does
// not exist; the operating system's error when it cannot be changed.
Result<bool> KeepPrivate(const std::string& path);

}  // namespace brinmoor::platform
