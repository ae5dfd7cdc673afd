// The guard in front of the local web interface. The server answers only requests addressed to
// itself, whose Host is the loopback name or address with the program's own port ("localhost:
// 6080", "127.0.0.1:6080"), so a web site whose name is made to point at 127.0.0.1 cannot read
// the stored credentials. Requests that may change something (every method but GET and HEAD)
// must in addition come from the interface's own page: with no Origin, or an Origin that is the
// loopback name or address with the same port, so another web site cannot create profiles or
// tokens. Refusals are answered 403.
//
// Private to the web module. Pure; any thread.
#pragma once

#include <string_view>

#include "web/http_types.h"

namespace brinmoor::web {

// Whether a Host header value names this server on `port`.
bool IsOwnHost(std::string_view host, int port);

// Whether an Origin header value is this server's own origin on `port`.
bool IsOwnOrigin(std::string_view origin, int port);

// True when the request may go on; otherwise answers 403 and returns false.
bool AllowRequest(const httplib::Request& request, int port, httplib::Response& response);

}  // namespace brinmoor::web
