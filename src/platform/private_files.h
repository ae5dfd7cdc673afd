// Files only their owner may read: the program's data folder, its store, its key and its
// settings hold passwords, tokens and the user's folder names, so no other user of the machine
// may read them. On Windows the files sit in the user's own profile folder, whose access list
// already keeps other users out; there KeepPrivate changes nothing, and a file made with
// WritePrivateFile gets an access list of its own that names only the user and the system.
//
// Threading: any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/status.h"

namespace brinmoor::platform {

// Takes every permission for group and others away from `path` (a folder keeps 0700 at most, a
// file 0600 at most). True when it had any to take, false when it was private already or does
// not exist; the operating system's error when it cannot be changed.
Result<bool> KeepPrivate(const std::string& path);

// The content of the regular file `path`; nothing when the file is missing or holds more than
// `limit` bytes. On Linux a mode that lets others in is narrowed to 0600 first. A failure's text
// is the reason alone ("not a regular file", or the system's wording), for the caller to place.
Result<std::optional<std::string>> ReadPrivateFile(const std::string& path, std::size_t limit);

// Puts `content` at `path` as a new file only this user may read and write (mode 0600; on
// Windows an access list naming the user and the system only), written beside the path and
// moved over it whole, so that no reader sees part of it. A failure's text is the reason alone.
Status WritePrivateFile(const std::string& path, std::string_view content);

}  // namespace brinmoor::platform
