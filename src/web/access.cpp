/*
 * Decides whether a request may go on to its handler, and writes the answer itself when it may
 * not. Routed paths and a GET of the page need the secret, either in a bearer header or in a
 * session cookie; then the announced body length is checked. Opening the page with the secret as a
 * parameter trades it for the cookie and redirects to the bare address. A false result means that
 * the response is already filled in and the handler must not run.
 */
#include "web/access.h"

#include <httplib.h>

#include <charconv>
#include <string_view>

#include "base/text.h"
#include "web/api_token.h"
#include "web/assets.h"
#include "web/jsend_writer.h"
#include "web/router.h"

namespace brinmoor::web {
namespace {

constexpr std::string_view kBearer = "Bearer ";
constexpr std::string_view kSignInAsset = "web/signin.html";
constexpr std::string_view kTokenFilePlace = "@TOKEN_FILE@";

// The value of the cookie `name` among the request's Cookie headers; empty when absent.
std::string cookieValue(const httplib::Request& request, std::string_view name) {
  const std::size_t count = request.get_header_value_count("Cookie");
  for (std::size_t i = 0; i < count; ++i) {
    const std::string header = request.get_header_value("Cookie", i);
    std::string_view rest = header;
    while (!rest.empty()) {
      std::size_t end = rest.find(';');
      std::string_view pair = rest.substr(0, end);
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
      while (!pair.empty() && pair.front() == ' ') pair.remove_prefix(1);
      // The '=' must follow the name directly, so looking for "brinmoor-session-80" does not match
      // a cookie called "brinmoor-session-8080". The size check comes first and keeps the index
      // within the pair.
      if (pair.size() > name.size() && pair.starts_with(name) && pair[name.size()] == '=') {
        return std::string(pair.substr(name.size() + 1));
      }
    }
  }
  return {};
}

bool hasCredential(const httplib::Request& request, const AccessRules& rules) {
  // A request with several Authorization headers gets nothing from them. As with a header that
  // does not match, the cookie below still decides.
  if (request.get_header_value_count("Authorization") == 1) {
    const std::string header = request.get_header_value("Authorization");
    std::string_view value = header;
    if (value.size() > kBearer.size() &&
        base::EqualNoCase(value.substr(0, kBearer.size()), kBearer) &&
        SameSecret(value.substr(kBearer.size()), rules.secret)) {
      return true;
    }
  }
  return SameSecret(cookieValue(request, SessionCookieName(rules.port)), rules.secret);
}

void refuse(httplib::Response& response, int status, const std::string& reason,
            const std::string& message) {
  respondJsend(response, jsend{kFailStatus, app::json::Json{{"request", reason}}, message, {}});
  // Set after respondJsend, so that this status is the one that stands.
  response.status = status;
}

void unauthorized(httplib::Response& response, const AccessRules& rules) {
  refuse(response, 401, "no valid credential",
         "Sign in with this program's secret: send \"Authorization: Bearer <secret>\" or open "
         "the page as /?token=<secret>. The secret is in " +
             rules.tokenFile);
  response.set_header("WWW-Authenticate", "Bearer realm=\"Brinmoor-Sync\"");
}

void redirectHome(httplib::Response& response, const std::string& location) {
  response.status = 303;
  response.set_header("Location", location);
  response.set_header("Cache-Control", "no-store");
  // The address that held the secret is not passed on to anything the page loads.
  response.set_header("Referrer-Policy", "no-referrer");
}

void signInForm(httplib::Response& response, const AccessRules& rules) {
  Result<std::string> page = Asset(kSignInAsset);
  if (!page) {
    NotFound(response);
    return;
  }
  std::string html = *page;
  if (std::size_t at = html.find(kTokenFilePlace); at != std::string::npos) {
    // The path goes into HTML text, so it is escaped before it replaces the placeholder.
    html.replace(at, kTokenFilePlace.size(), base::EscapeHtml(rules.tokenFile));
  }
  response.status = 200;
  response.set_header("Cache-Control", "no-store");
  response.set_content(html, "text/html; charset=utf-8");
}

// Whether the page's own path is asked for ("/" or the file it serves).
bool isPage(std::string_view path) {
  return path == "/" || path == "/index.html";
}

bool withinBodyLimit(const httplib::Request& request, httplib::Response& response) {
  const std::string limit = std::to_string(kMaxBodyBytes >> 20) + " MiB";
  // A chunked body does not tell its size in advance, so it cannot be held against the limit here
  // and is refused whatever its length.
  if (request.has_header("Transfer-Encoding")) {
    refuse(response, 413, "body without a length",
           "A request body must give its length (Content-Length) and stay within " + limit + ".");
    return false;
  }
  if (!request.has_header("Content-Length")) {
    // A body announced neither by its length nor as chunks would be read until the client
    // closes the connection; such a request is answered at once instead.
    if (request.method != "POST" && request.method != "PUT" && request.method != "PATCH") {
      return true;
    }
    respondJsend(response,
                 jsend{kFailStatus,
                       std::nullopt,
                       "The request needs a body, sent with a Content-Length or in chunks",
                       {}});
    return false;
  }
  const std::string text = request.get_header_value("Content-Length");
  std::size_t length = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), length);
  // The whole value must be one number: "12x" stops before the end, while an empty value, "-1" or
  // a number too big for size_t sets an error. Such an overflow is therefore answered with 400,
  // not with the 413 below.
  if (request.get_header_value_count("Content-Length") != 1 || ec != std::errc() ||
      end != text.data() + text.size()) {
    refuse(response, 400, "malformed length", "The request's Content-Length is not a number.");
    return false;
  }
  if (length > kMaxBodyBytes) {
    refuse(response, 413, "body too large", "A request body may hold at most " + limit + ".");
    return false;
  }
  return true;
}

}  // namespace

// Browsers do not keep cookies apart by port, so the port is part of the name; two instances on
// one host then do not overwrite each other's session.
std::string SessionCookieName(int port) {
  return "brinmoor-session-" + std::to_string(port);
}

bool AdmitRequest(const httplib::Request& request, const AccessRules& rules,
                  httplib::Response& response) {
  // "/" is the pattern reported for paths without a more specific route; anything else counts as
  // API and gets a 401 instead of the sign-in form.
  const bool api = rootHandler().PatternFor(request.path) != "/";
  if (!api) {
    if (request.method == "GET" && isPage(request.path)) {
      // An offered token is judged before any existing cookie, so a wrong one leads to the
      // "#wrong-secret" address even in a browser that is signed in.
      if (request.has_param("token")) {
        const std::string offered = request.get_param_value("token");
        if (!SameSecret(offered, rules.secret)) {
          redirectHome(response, "/#wrong-secret");
          return false;
        }
        redirectHome(response, "/");
        // The cookie carries the secret itself, which hasCredential compares on later requests.
        // HttpOnly keeps it from the page's scripts, SameSite=Strict keeps it off requests that
        // other sites start, and without an expiry it lasts for the browser's session.
        response.set_header("Set-Cookie", SessionCookieName(rules.port) + "=" + rules.secret +
                                              "; Path=/; HttpOnly; SameSite=Strict");
        return false;
      }
      if (!hasCredential(request, rules)) {
        signInForm(response, rules);
        return false;
      }
    }
  } else if (!hasCredential(request, rules)) {
    unauthorized(response, rules);
    return false;
  }
  // The body check comes last, so an API request without a credential gets its 401 whatever length
  // it announces.
  return withinBodyLimit(request, response);
}

}  // namespace brinmoor::web
