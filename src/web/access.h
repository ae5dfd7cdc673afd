// Who may use the local web interface, and what a request may bring, decided on the request's
// line and headers alone, before any body is read.
//
// Every API request (any path that a JSON route takes) must carry this user's secret, either as
// "Authorization: Bearer <secret>" or in the session cookie, or it is answered 401 with a JSend
// failure. The page, its static files and the sign-in form need none. Opening "/?token=<secret>"
// sets the session cookie (HttpOnly, SameSite=Strict, Path=/) and redirects to "/" so the secret
// leaves the address bar; a wrong secret redirects to "/#wrong-secret", where the sign-in form
// says so. The page itself, opened without a session, is the sign-in form.
//
// A body must give its length (Content-Length) and stay within kMaxBodyBytes; a longer one, or
// one sent in chunks, is answered 413 before a byte of it is read. A POST, PUT or PATCH without
// either framing is answered 400 at once: its end could only be the end of the connection.
//
// Private to the web module. Pure apart from the answers it writes; any thread.
#pragma once

#include <cstddef>
#include <string>

#include "web/http_types.h"

namespace brinmoor::web {

// The largest request body taken: every JSON input is far smaller.
inline constexpr std::size_t kMaxBodyBytes = std::size_t{1} << 20;

struct AccessRules {
  std::string secret;
  std::string tokenFile;  // shown in the sign-in form, so the user knows where to look
  int port = 0;           // the port served; the session cookie's name carries it
};

// The session cookie's name for `port`: instances on different ports keep their own sessions.
std::string SessionCookieName(int port);

// True when the request may go on to the route table; otherwise the answer is written (the
// sign-in form, the redirect of a token link, 400, 401 or 413) and false is returned.
bool AdmitRequest(const httplib::Request& request, const AccessRules& rules,
                  httplib::Response& response);

}  // namespace brinmoor::web
