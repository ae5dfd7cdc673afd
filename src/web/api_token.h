// The secret that lets a caller into the local web interface: random text of URL-safe
// characters kept in the file "api-token" in the data directory, readable by this user only.
// Whoever can read that file is this user (or acts for them); every other local user, and every
// web site the user visits, is kept out.
//
// Functions; any thread. The file is written once, when it is missing, and read at start.
#pragma once

#include <string>
#include <string_view>

#include "base/status.h"

namespace brinmoor::web {

// The name of the secret's file in the data directory.
inline constexpr std::string_view kApiTokenFile = "api-token";

// The secret in `path`, made when the file is missing or does not hold a valid secret (at least
// 32 URL-safe characters: letters, digits, "-" and "_"; surrounding white space is ignored). A
// new file is created with mode 0600 (on Windows with an access list naming only the user and
// the system); an existing one whose mode lets others in is narrowed to 0600. Fails with "Cannot
// keep the API token in <path>: <reason>".
Result<std::string> LoadOrCreateApiToken(const std::string& path);

// Whether `text` is a valid secret (see above), white space not trimmed.
bool IsValidApiToken(std::string_view text);

// Whether `offered` is `secret`, compared in time independent of where they differ.
bool SameSecret(std::string_view offered, std::string_view secret);

}  // namespace brinmoor::web
