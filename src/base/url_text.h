// URL texts: parsing and rendering of server addresses, percent-encoding of paths, the decoding
// of percent-escapes. The lexical cleaning and joining of slash-separated paths is in
// path_text.h, included here for the URL paths that need it.
//
// Pure functions over values; safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/path_text.h"
#include "base/status.h"

namespace brinmoor::base {

// A parsed URL. `path` and `fragment` hold decoded text; `rawQuery` is kept as given.
struct Url {
  std::string scheme;       // "http", "https"; empty for a relative reference
  std::string userinfo;     // as given, without the "@"; empty when there is none
  std::string host;         // host name or address with the optional ":port"
  std::string path;         // decoded; empty when the URL has none
  std::string rawQuery;     // without the "?"
  std::string fragment;     // decoded, without the "#"
  bool forceQuery = false;  // the text ended in a bare "?"

  // The URL as text, the path percent-encoded (EscapePath), which ParseUrl reads back into the
  // same parts. A path that does not begin with a slash gets one in front when the URL has a host.
  std::string String() const;

  // This URL with its path replaced by `path`, rendered; query and fragment stay.
  std::string WithPath(std::string_view newPath) const;
};

// Parses `text` with the generic URL grammar: an optional scheme, an optional "//authority",
// the path, an optional "?query" and "#fragment". Fails on control characters, on a malformed
// percent-escape anywhere (also in the parts kept as given), on a scheme that does not start with a
// letter, and on a port that is not a number; the error text is `parse "TEXT": reason`.
Result<Url> ParseUrl(std::string_view text);

// Percent-encodes a path for a URL: letters, digits, "-._~", the sub-delimiters and ":@/" stay,
// every other byte becomes %XX (a blank becomes %20, "?" %3F, "#" %23, "%" %25).
std::string EscapePath(std::string_view path);

// Decodes percent-escapes (%XX becomes that byte); a "+" stays a "+". Program identifiers use
// this decoding. Fails on a "%" that is not followed by two hex digits.
Result<std::string> PathUnescape(std::string_view text);

// Query-string decoding: like PathUnescape, and a "+" becomes a blank.
Result<std::string> QueryUnescape(std::string_view text);

// Percent-encodes a query-string value: letters, digits and "-._~" stay, a blank becomes "+",
// every other byte %XX.
std::string QueryEscape(std::string_view text);

}  // namespace brinmoor::base
