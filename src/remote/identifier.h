// Remote identifiers: the key of a remote entry everywhere in the program (its ID, the watch
// table, the ignore sets and the stored listings). An identifier is the server's root URL with
// the entry's path, rendered as a request URL is (the path percent-encoded) and then with its
// percent-escapes decoded. Only percent-escapes are decoded: a "+" stays a "+", so a name that
// holds one keeps its own identifier and never collides with the name holding a blank.
//
// Pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "brinmoorclient/client.h"

namespace brinmoor::remote {

// The identifier of the entry at the server path `path`; empty when the rendered URL cannot be
// decoded.
std::string FormIdentifier(const brinmoorclient::Client& client, std::string_view path);

}  // namespace brinmoor::remote
