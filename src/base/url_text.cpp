/*
 * Turns URL text into its parts and back, with one percent-decoder and two encoders. ParseUrl cuts
 * off fragment, query, scheme and authority in that order, and decodes the fragment and the path
 * only once they are cut out, so an escaped "?" or "#" stays data. String encodes those two again
 * and writes user info, host and query untouched, so a change to what one side decodes needs its
 * match on the other.
 */
#include "base/url_text.h"

#include <algorithm>
#include <cctype>

namespace brinmoor::base {
namespace {

constexpr char kHex[] = "0123456789ABCDEF";

// Plain ASCII ranges, independent of the C locale: the bytes of a UTF-8 letter, such as 0xC3 0xA9,
// are not alphanumeric here, so both encoders escape them.
bool isAlnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool isUnreserved(unsigned char c) {
  return isAlnum(c) || c == '-' || c == '.' || c == '_' || c == '~';
}

// These stay literal in a path. QueryEscape does not ask this function, since a bare "&", "=" or
// "+" in a value would change how the query string is read.
bool isSubDelim(unsigned char c) {
  switch (c) {
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
      return true;
    default:
      return false;
  }
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The byte has to be unsigned: a negative char would shift to a negative index into kHex. 0xC3
// gives the digits 12 and 3, so "%C3".
void appendEscaped(std::string& out, unsigned char c) {
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 15];
}

// Works in one pass, so decoded text is not decoded again: "%2541" gives "%41". The result is
// never longer than the input and can hold any byte, a zero byte included.
Result<std::string> unescape(std::string_view text, bool plusIsBlank) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      // The length test comes first and keeps both look-aheads inside the text: for "%4" at the
      // end, i + 2 equals the size and the escape is refused.
      if (i + 2 >= text.size() || hexValue(text[i + 1]) < 0 || hexValue(text[i + 2]) < 0) {
        std::string_view bad = text.substr(i, 3);
        return Status::Error("invalid URL escape \"" + std::string(bad) + "\"");
      }
      out += static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
      i += 2;
    } else if (c == '+' && plusIsBlank) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

Status parseError(std::string_view text, std::string_view reason) {
  return Status::Error("parse \"" + std::string(text) + "\": " + std::string(reason));
}

bool validScheme(std::string_view s) {
  if (s.empty() || !((s[0] >= 'a' && s[0] <= 'z') || (s[0] >= 'A' && s[0] <= 'Z'))) return false;
  for (char c : s) {
    if (!isAlnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

}  // namespace

std::string EscapePath(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (char ch : path) {
    auto c = static_cast<unsigned char>(ch);
    if (isUnreserved(c) || isSubDelim(c) || c == ':' || c == '@' || c == '/') {
      out += ch;
    } else {
      appendEscaped(out, c);
    }
  }
  return out;
}

std::string QueryEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (isUnreserved(c)) {
      out += ch;
    } else if (c == ' ') {
      out += '+';
    } else {
      appendEscaped(out, c);
    }
  }
  return out;
}

Result<std::string> PathUnescape(std::string_view text) {
  return unescape(text, false);
}

Result<std::string> QueryUnescape(std::string_view text) {
  return unescape(text, true);
}

Result<Url> ParseUrl(std::string_view text) {
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return parseError(text, "invalid control character in URL");
  }
  Url url;
  std::string_view rest = text;
  // The fragment goes first because it may itself hold "?", ":" or "/": "a?b#c?d" has the query
  // "b" and the fragment "c?d".
  if (std::size_t hash = rest.find('#'); hash != std::string_view::npos) {
    Result<std::string> fragment = unescape(rest.substr(hash + 1), false);
    if (!fragment) return parseError(text, fragment.status().text());
    url.fragment = std::move(*fragment);
    rest = rest.substr(0, hash);
  }
  if (std::size_t q = rest.find('?'); q != std::string_view::npos) {
    url.rawQuery = std::string(rest.substr(q + 1));
    // An empty rawQuery alone cannot tell "a?" from "a"; the flag lets String write the bare "?"
    // again.
    url.forceQuery = url.rawQuery.empty();
    rest = rest.substr(0, q);
  }
  // A scheme is the text before the first ":" when no "/" comes before it.
  if (std::size_t colon = rest.find(':'); colon != std::string_view::npos) {
    std::size_t slash = rest.find('/');
    if (slash == std::string_view::npos || colon < slash) {
      if (colon == 0) return parseError(text, "missing protocol scheme");
      std::string_view scheme = rest.substr(0, colon);
      if (!validScheme(scheme)) {
        return parseError(text, "first path segment in URL cannot contain colon");
      }
      url.scheme = std::string(scheme);
      for (char& c : url.scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      rest = rest.substr(colon + 1);
    }
  }
  if (rest.substr(0, 2) == "//") {
    rest = rest.substr(2);
    std::size_t end = rest.find('/');
    std::string_view authority = rest.substr(0, end);
    // substr(npos) would throw, so an authority with no path after it is handled apart.
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
    if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
      url.userinfo = std::string(authority.substr(0, at));
      authority = authority.substr(at + 1);
    }
    std::string_view hostPart = authority;
    std::string_view port;
    // Colons inside a bracketed address do not start a port: "[::1]:80" splits into "[::1]" and
    // "80", while the search for the last colon would cut a bare "[::1]" after "[:".
    if (!authority.empty() && authority[0] == '[') {
      std::size_t close = authority.find(']');
      if (close == std::string_view::npos) return parseError(text, "missing ']' in host");
      hostPart = authority.substr(0, close + 1);
      std::string_view after = authority.substr(close + 1);
      if (!after.empty()) {
        if (after[0] != ':') return parseError(text, "invalid character after host");
        port = after.substr(1);
      }
    } else if (std::size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
      hostPart = authority.substr(0, colon);
      port = authority.substr(colon + 1);
    }
    for (char c : port) {
      if (c < '0' || c > '9') {
        return parseError(text, "invalid port \":" + std::string(port) + "\" after host");
      }
    }
    for (char c : hostPart) {
      if (c == ' ' || c == '<' || c == '>' || c == '"' || c == '{' || c == '}' || c == '|' ||
          c == '\\' || c == '^' || c == '`') {
        return parseError(text, "invalid character \"" + std::string(1, c) + "\" in host name");
      }
    }
    // hostPart and port served only the checks; the host keeps its brackets and port as written.
    url.host = std::string(authority);
  }
  Result<std::string> path = unescape(rest, false);
  if (!path) return parseError(text, path.status().text());
  url.path = std::move(*path);
  // The parts kept as given must decode too: a request's whole address is decoded into the
  // identifier of what it names.
  for (const std::string* kept : {&url.userinfo, &url.host, &url.rawQuery}) {
    // Only the success of the decoding counts; the decoded copy is dropped and the field keeps its
    // escapes.
    if (Result<std::string> decoded = unescape(*kept, false); !decoded) {
      return parseError(text, decoded.status().text());
    }
  }
  return url;
}

std::string Url::String() const {
  std::string out;
  if (!scheme.empty()) out += scheme + ":";
  const bool authority = !host.empty() || !userinfo.empty();
  // "//" starts an authority: it is written for one, and as an empty one after a scheme when the
  // path begins with a slash, or before a path that begins with "//" (which would be read as the
  // authority otherwise). A path without a slash after a scheme gets none: "localhost:8080" is
  // the scheme "localhost" and the path "8080", which "localhost://8080" would turn into a host.
  const bool rootedPath = path.empty() || path[0] == '/';
  if (authority || (!scheme.empty() && rootedPath) || path.starts_with("//")) {
    out += "//";
    if (!userinfo.empty()) out += userinfo + "@";
    out += host;
  }
  // Without this slash the host "h" and the path "a" would run together as "//ha".
  if (!rootedPath && authority) out += '/';
  std::string escaped = EscapePath(path);
  if (out.empty()) {
    // A colon in the first element of a relative path would be read back as a scheme's end.
    const std::size_t end = std::min(escaped.find('/'), escaped.size());
    std::string first;
    for (std::size_t i = 0; i < end; ++i) {
      if (escaped[i] == ':') {
        first += "%3A";
      } else {
        first += escaped[i];
      }
    }
    escaped.replace(0, end, first);
  }
  out += escaped;
  if (forceQuery || !rawQuery.empty()) out += "?" + rawQuery;
  if (!fragment.empty()) out += "#" + EscapePath(fragment);
  return out;
}

// `newPath` is decoded text, since String encodes it: "a%20b" would come out as "a%2520b".
std::string Url::WithPath(std::string_view newPath) const {
  Url copy = *this;
  copy.path = std::string(newPath);
  return copy.String();
}

}  // namespace brinmoor::base
