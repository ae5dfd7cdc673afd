// Requests to the local web interface as any local program or web page may send them: the request
// line, then header lines, as text ("GET /profile/?x=1\nHost: 127.0.0.1:6080\n..."). The target is
// decoded into the path and query as the HTTP server does. Whatever they hold: the guard and the
// access check let an API request through only with this user's secret and from an own origin;
// a redirect stays on this server; the route chosen is the longest pattern that covers the path.
#include <httplib.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "fuzz_input.h"
#include "web/access.h"
#include "web/request_guard.h"
#include "web/router.h"

namespace {

namespace web = brinmoor::web;

constexpr int kPort = 6080;
const std::string kSecret = "q7Vd0m3Jx9sLr2Tn5Yb8Kc1Wf4Hg6Za0";

// The program's patterns; each is checked against the real table, which routes to the real
// handlers (these only note which pattern was chosen).
constexpr const char* kPatterns[] = {"/",
                                     "/log/",
                                     "/local/",
                                     "/local/root/",
                                     "/remote/",
                                     "/remote/root/",
                                     "/remote/token/",
                                     "/profile/",
                                     "/profile/status/",
                                     "/profile/states/",
                                     "/profile/deletions/",
                                     "/profile/sync-now/",
                                     "/profile/retry-now/",
                                     "/pattern/check/"};

// The pattern the last request routed through noteTable() went to.
std::string& chosenPattern() {
  static std::string chosen;
  return chosen;
}

const web::Multiplexer& noteTable() {
  static const web::Multiplexer table = [] {
    web::Multiplexer mux;
    for (const char* pattern : kPatterns) {
      auto note = [pattern](const httplib::Request&, httplib::Response& response) {
        chosenPattern() = pattern;
        response.status = 200;
      };
      mux.Handle(pattern, web::methodHandler{.get = note, .post = note, .put = note, .del = note});
    }
    return mux;
  }();
  return table;
}

httplib::Request readRequest(brinmoor::fuzz::Input& input) {
  httplib::Request request;
  const std::string_view line = input.Line();
  const std::size_t blank = line.find(' ');
  request.method = std::string(line.substr(0, blank));
  request.target = blank == std::string_view::npos ? "/" : std::string(line.substr(blank + 1));
  const std::size_t mark = request.target.find('?');
  request.path = httplib::detail::decode_url(request.target.substr(0, mark), false);
  if (mark != std::string::npos) {
    httplib::detail::parse_query_text(request.target.substr(mark + 1), request.params);
  }
  while (!input.empty()) {
    const std::string_view header = input.Line();
    const std::size_t colon = header.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view value = header.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    request.headers.emplace(std::string(header.substr(0, colon)), std::string(value));
  }
  return request;
}

bool carriesSecret(const httplib::Request& request) {
  if (request.get_header_value("Authorization").ends_with(" " + kSecret)) return true;
  const std::string cookie = web::SessionCookieName(kPort) + "=" + kSecret;
  for (std::size_t i = 0; i < request.get_header_value_count("Cookie"); ++i) {
    if (request.get_header_value("Cookie", i).find(cookie) != std::string::npos) return true;
  }
  return false;
}

void checkRedirect(const httplib::Response& response) {
  const std::string location = response.get_header_value("Location");
  FUZZ_REQUIRE(
      location.starts_with("/") && !location.starts_with("//") && !location.starts_with("/\\"),
      "a redirect leaves this server: " + location);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool ready = [] {
    web::setupRoutes();
    for (const char* pattern : kPatterns) {
      FUZZ_REQUIRE(web::rootHandler().PatternFor(pattern) == pattern,
                   std::string(pattern) + " is not a route of the program");
    }
    return true;
  }();
  static_cast<void>(ready);

  brinmoor::fuzz::Input input(data, size);
  const httplib::Request request = readRequest(input);

  const std::string clean = web::CleanRoutePath(request.path);
  FUZZ_REQUIRE(web::CleanRoutePath(clean) == clean, clean + " cleans again to another path");
  FUZZ_REQUIRE(clean.starts_with("/") && clean.find("//") == std::string::npos &&
                   clean.find("/../") == std::string::npos &&
                   clean.find("/./") == std::string::npos,
               clean + " is not clean");
  const std::string pattern(web::rootHandler().PatternFor(request.path));
  FUZZ_REQUIRE(!pattern.empty(), request.path + " has no route");

  httplib::Response response;
  if (!web::AllowRequest(request, kPort, response)) {
    FUZZ_REQUIRE(response.status == 403, std::to_string(response.status));
    return 0;
  }
  const web::AccessRules rules{kSecret, "/home/u/.config/brinmoor-sync/api-token", kPort};
  if (!web::AdmitRequest(request, rules, response)) {
    if (response.status == 303) checkRedirect(response);
    return 0;
  }
  FUZZ_REQUIRE(pattern == "/" || carriesSecret(request),
               "an API request got through without the secret: " + request.target);
  if (request.method != "GET" && request.method != "HEAD" && request.has_header("Origin")) {
    FUZZ_REQUIRE(web::IsOwnOrigin(request.get_header_value("Origin"), kPort),
                 "a change from another origin got through: " + request.get_header_value("Origin"));
  }

  std::string& chosen = chosenPattern();
  chosen.clear();
  httplib::Response routed;
  noteTable().ServeHTTP(request, routed);
  if (routed.status == 301) {
    checkRedirect(routed);
  } else if (!chosen.empty()) {
    FUZZ_REQUIRE(chosen == pattern, request.path + " went to " + chosen + ", not " + pattern);
  }
  // The page and its files are served by the program's own table.
  if (pattern == "/") {
    httplib::Response page;
    web::rootHandler().ServeHTTP(request, page);
    if (page.status == 301) checkRedirect(page);
  }
  return 0;
}
