// Server addresses as a user types them and paths as a server's answers give them. The first line
// is the address, the rest a path. Whatever they hold: an address that parses renders as text
// that parses back to the same parts; a path put on it never moves a request to another host, and
// the request's text always decodes (the remote side's identifiers are made that way); escaping and
// cleaning give back what they promise.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "fuzz_input.h"
#include "base/path_text.h"
#include "base/url_text.h"

namespace {

using brinmoor::Result;
using brinmoor::base::Url;

std::string parts(const Url& u) {
  return "scheme=" + u.scheme + " userinfo=" + u.userinfo + " host=" + u.host + " path=" + u.path +
         " query=" + u.rawQuery + " fragment=" + u.fragment;
}

bool sameParts(const Url& a, const Url& b) {
  return a.scheme == b.scheme && a.userinfo == b.userinfo && a.host == b.host && a.path == b.path &&
         a.rawQuery == b.rawQuery && a.fragment == b.fragment && a.forceQuery == b.forceQuery;
}

void checkAddress(std::string_view text, std::string_view path) {
  Result<Url> root = brinmoor::base::ParseUrl(text);
  if (!root.ok()) return;
  const std::string rendered = root->String();
  Result<Url> again = brinmoor::base::ParseUrl(rendered);
  FUZZ_REQUIRE(again.ok(), rendered + ": " + again.status().text());
  FUZZ_REQUIRE(sameParts(*root, *again), parts(*root) + " came back as " + parts(*again));

  if (root->host.empty()) return;
  const std::string request = root->WithPath(path);
  Result<Url> sent = brinmoor::base::ParseUrl(request);
  FUZZ_REQUIRE(sent.ok(), request + ": " + sent.status().text());
  FUZZ_REQUIRE(
      sent->scheme == root->scheme && sent->userinfo == root->userinfo && sent->host == root->host,
      request + " is not on the host of " + rendered);
  FUZZ_REQUIRE(brinmoor::base::PathUnescape(request).ok(), request + " does not decode");
}

void checkEscapes(std::string_view text) {
  Result<std::string> path = brinmoor::base::PathUnescape(brinmoor::base::EscapePath(text));
  FUZZ_REQUIRE(path.ok() && *path == text, brinmoor::base::EscapePath(text));
  Result<std::string> query = brinmoor::base::QueryUnescape(brinmoor::base::QueryEscape(text));
  FUZZ_REQUIRE(query.ok() && *query == text, brinmoor::base::QueryEscape(text));
}

void checkCleaning(std::string_view text) {
  const std::string clean = brinmoor::base::CleanPath(text);
  FUZZ_REQUIRE(brinmoor::base::CleanPath(clean) == clean, clean + " cleans again to another path");
  if (!text.empty() && text.front() == '/') {
    FUZZ_REQUIRE(clean.front() == '/', clean + " lost its root");
    FUZZ_REQUIRE(clean.find("/../") == std::string::npos && !clean.ends_with("/.."),
                 clean + " climbs above its root");
  }
  FUZZ_REQUIRE(clean.find("//") == std::string::npos, clean + " keeps a doubled slash");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  brinmoor::fuzz::Input input(data, size);
  const std::string_view address = input.Line();
  const std::string_view path = input.Rest();
  checkAddress(address, path);
  checkEscapes(path);
  checkCleaning(path);
  return 0;
}
