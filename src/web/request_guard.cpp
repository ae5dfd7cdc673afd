/*
 * Decides from the Host and Origin headers whether a request may go on. AllowRequest tests Host
 * for every method and Origin only for those that may change something, and both tests end in
 * isOwnAuthority. On a refusal the answer is already written, so the caller must stop when it gets
 * false.
 */
#include "web/request_guard.h"

#include <httplib.h>

#include <array>
#include <string>

#include "base/text.h"

namespace brinmoor::web {
namespace {

constexpr std::array<std::string_view, 2> kLoopbackNames{"localhost", "127.0.0.1"};

// "name:port" (or the bare name when the port is the scheme's default) with a loopback name.
bool isOwnAuthority(std::string_view authority, int port) {
  const std::string portText = std::to_string(port);
  for (std::string_view name : kLoopbackNames) {
    if (port == 80 && base::EqualNoCase(authority, name)) return true;
    // The length is compared first, so the index below stays inside the text and nothing may
    // follow the port: for 6080, "localhost:6080" has 9 + 1 + 4 = 14 characters.
    if (authority.size() == name.size() + 1 + portText.size() &&
        base::EqualNoCase(authority.substr(0, name.size()), name) &&
        authority[name.size()] == ':' && authority.substr(name.size() + 1) == portText) {
      return true;
    }
  }
  return false;
}

void forbidden(httplib::Response& response) {
  response.status = 403;
  response.set_header("X-Content-Type-Options", "nosniff");
  response.set_content("403 forbidden\n", "text/plain; charset=utf-8");
}

}  // namespace

bool IsOwnHost(std::string_view host, int port) {
  return isOwnAuthority(host, port);
}

bool IsOwnOrigin(std::string_view origin, int port) {
  constexpr std::string_view kScheme = "http://";
  // The Origin value "null" is shorter than the scheme and is refused here, as is an https origin.
  if (origin.size() <= kScheme.size() ||
      !base::EqualNoCase(origin.substr(0, kScheme.size()), kScheme)) {
    return false;
  }
  return isOwnAuthority(origin.substr(kScheme.size()), port);
}

bool AllowRequest(const httplib::Request& request, int port, httplib::Response& response) {
  // A repeated Host is refused too, because get_header_value returns only one of the values.
  if (request.get_header_value_count("Host") != 1 ||
      !IsOwnHost(request.get_header_value("Host"), port)) {
    forbidden(response);
    return false;
  }
  const bool safeMethod = request.method == "GET" || request.method == "HEAD";
  if (!safeMethod && request.has_header("Origin")) {
    if (request.get_header_value_count("Origin") != 1 ||
        !IsOwnOrigin(request.get_header_value("Origin"), port)) {
      forbidden(response);
      return false;
    }
  }
  return true;
}

}  // namespace brinmoor::web
