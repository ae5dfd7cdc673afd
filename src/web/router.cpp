/*
 * Sends each request to the handler of its path and method. Multiplexer::ServeHTTP first redirects
 * a path that is not in clean form, then asks match for the longest covering pattern or for a
 * redirect to a folder pattern, and the chosen methodHandler picks the slot of the method. A
 * request that finds no handler ends in NotFound.
 */
#include "web/router.h"

#include <httplib.h>

#include <mutex>

#include "base/path_text.h"
#include "base/text.h"
#include "base/url_text.h"
#include "web/handlers.h"

namespace brinmoor::web {
namespace {

// The query of the request as it was sent, without the "?"; empty when there is none.
std::string_view rawQuery(const httplib::Request& request) {
  std::string_view target = request.target;
  std::size_t mark = target.find('?');
  return mark == std::string_view::npos ? std::string_view() : target.substr(mark + 1);
}

// A pattern ending in "/" covers every path that begins with it, any other pattern only itself.
bool covers(std::string_view pattern, std::string_view path) {
  // The pattern must not be empty, as back() needs a character. "/log/" covers "/log/a" but not
  // "/log", which match turns into a redirect.
  return pattern.back() == '/' ? path.starts_with(pattern) : path == pattern;
}

// The query as it may stand in a Location header: a byte that no header may hold (a line end,
// another control byte, a blank, anything beyond ASCII) is percent-encoded. The server library
// drops a header holding a line end, which left such a redirect without its Location.
std::string headerSafeQuery(std::string_view query) {
  constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(query.size());
  for (char ch : query) {
    // Unsigned, so that a byte such as 0xE9 gives the table indexes 14 and 9, hence "%E9"; as a
    // signed char it would be negative. A "%" already in the query passes through, so existing
    // escapes are not encoded twice.
    const auto c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || c >= 0x7f) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += ch;
    }
  }
  return out;
}

void redirect(const httplib::Request& request, httplib::Response& response,
              const std::string& path) {
  std::string location = base::EscapePath(path);
  if (std::string_view query = rawQuery(request); !query.empty()) {
    location += '?';
    location += headerSafeQuery(query);
  }
  response.status = 301;
  response.set_header("Location", location);
  if (request.method == "GET" || request.method == "HEAD") {
    // The location contains text sent by the client, so it is escaped again for use inside the
    // attribute.
    response.set_content(
        "<a href=\"" + base::EscapeHtml(location) + "\">Moved Permanently</a>.\n\n",
        "text/html; charset=utf-8");
  }
}

}  // namespace

void NotFound(httplib::Response& response) {
  response.status = 404;
  response.set_header("X-Content-Type-Options", "nosniff");
  response.set_content("404 page not found\n", "text/plain; charset=utf-8");
}

void methodHandler::ServeHTTP(const httplib::Request& request, httplib::Response& response) const {
  const HandlerFunc* slot = nullptr;
  if (request.method == "GET") {
    slot = &get;
  } else if (request.method == "POST") {
    slot = &post;
  } else if (request.method == "PUT") {
    slot = &put;
  } else if (request.method == "DELETE") {
    slot = &del;
  } else if (request.method == "PATCH") {
    slot = &patch;
  }
  // HEAD and other methods without a slot leave the pointer null, while an unregistered slot is an
  // empty function, and calling that would throw std::bad_function_call.
  if (slot == nullptr || !*slot) {
    NotFound(response);
    return;
  }
  (*slot)(request, response);
}

void Multiplexer::Handle(std::string pattern, methodHandler handler) {
  routes_[std::move(pattern)] = std::move(handler);
}

std::string CleanRoutePath(std::string_view path) {
  if (path.empty()) return "/";
  std::string rooted;
  if (path.front() != '/') rooted += '/';
  rooted += path;
  std::string clean = base::CleanPath(rooted, '/');
  // The final slash decides the route, so it is put back after cleaning: "/log//x/../" becomes
  // "/log/". The root is already a slash and gets no second one.
  if (rooted.back() == '/' && clean != "/") clean += '/';
  return clean;
}

const methodHandler* Multiplexer::match(std::string_view path, std::string& redirectTo) const {
  const methodHandler* best = nullptr;
  // Covering patterns and redirects compete for the same length. For "/profile", "/" covers with
  // length 1, then "/profile/" matches without its slash at length 8 and sets the redirect. An
  // exact pattern "/profile" would win over it: it sorts first in the map, and 8 > 8 is false.
  std::size_t bestLength = 0;
  for (const auto& [pattern, handler] : routes_) {
    if (covers(pattern, path) && pattern.size() > bestLength) {
      best = &handler;
      bestLength = pattern.size();
    }
    // A path that names a folder pattern without its slash is sent to the folder, unless a
    // longer pattern covers it.
    if (pattern.size() > 1 && pattern.back() == '/' &&
        path == std::string_view(pattern).substr(0, pattern.size() - 1) &&
        path.size() > bestLength) {
      redirectTo = pattern;
      bestLength = path.size();
      best = nullptr;
    }
  }
  // The caller looks at redirectTo before the handler, so it must be empty whenever a handler is
  // returned. With a redirect the handler is null, which is why the caller may not test for null
  // first.
  if (best != nullptr) redirectTo.clear();
  return best;
}

void Multiplexer::ServeHTTP(const httplib::Request& request, httplib::Response& response) const {
  if (std::string clean = CleanRoutePath(request.path); clean != request.path) {
    redirect(request, response, clean);
    return;
  }
  std::string redirectTo;
  const methodHandler* handler = match(request.path, redirectTo);
  if (!redirectTo.empty()) {
    redirect(request, response, redirectTo);
    return;
  }
  if (handler == nullptr) {
    NotFound(response);
    return;
  }
  handler->ServeHTTP(request, response);
}

std::string_view Multiplexer::PatternFor(std::string_view path) const {
  const std::string clean = CleanRoutePath(path);
  std::string_view best;
  for (const auto& [pattern, handler] : routes_) {
    if (covers(pattern, clean) && pattern.size() > best.size()) best = pattern;
  }
  // The view points into a key of routes_ and stays valid while that entry exists.
  return best;
}

Multiplexer& rootHandler() {
  // Allocated once and not deleted, so the table is still there for code that runs during program
  // exit.
  static auto* table = new Multiplexer;
  return *table;
}

void setupRoutes() {
  static std::once_flag once;
  std::call_once(once, [] {
    Multiplexer& mux = rootHandler();
    // "/" covers every clean path, so a GET for an unknown path reaches rootGet, while another
    // method gets the 404 of its empty slot.
    mux.Handle("/", methodHandler{.get = rootGet});
    mux.Handle("/log/", methodHandler{.get = logGet});
    mux.Handle("/local/", methodHandler{.get = localGet});
    mux.Handle("/local/root/", methodHandler{.get = localRootGet});
    mux.Handle("/remote/", methodHandler{.get = remoteGet});
    mux.Handle("/remote/root/", methodHandler{.get = remoteRootGet});
    mux.Handle("/remote/token/", methodHandler{.post = tokenPost});
    mux.Handle("/profile/", methodHandler{.get = profileGet,
                                          .post = profilePost,
                                          .put = profilePut,
                                          .del = profileDelete,
                                          .patch = profilePatch});
    mux.Handle("/profile/status/", methodHandler{.get = profileStatusGet});
    mux.Handle("/profile/states/", methodHandler{.get = profileStatesGet});
    mux.Handle("/profile/deletions/", methodHandler{.post = profileDeletionsPost});
    mux.Handle("/profile/sync-now/", methodHandler{.post = profileSyncNowPost});
    mux.Handle("/profile/retry-now/", methodHandler{.post = profileRetryNowPost});
    mux.Handle("/pattern/check/", methodHandler{.post = patternCheckPost});
  });
}

}  // namespace brinmoor::web
