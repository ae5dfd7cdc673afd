/*
 * Splits and rebuilds slash-separated server paths as text, without touching a file system or the
 * network. propertyPath() relies on splitRootAndPath() to peel off one leading element at a time,
 * while parentPath() works alone from the other end.
 */
#include "brinmoorclient/paths.h"

#include <algorithm>

#include "base/url_text.h"
#include "brinmoorclient/client.h"

namespace brinmoor::brinmoorclient {

Result<std::pair<std::string, std::string>> splitRootAndPath(std::string_view pattern) {
  if (pattern.empty()) return Status::Error("Invalid pattern");
  if (pattern.front() == '/') pattern.remove_prefix(1);
  std::size_t slash = pattern.find('/');
  if (slash == std::string_view::npos) {
    return std::pair<std::string, std::string>{std::string(pattern), "/"};
  }
  return std::pair<std::string, std::string>{std::string(pattern.substr(0, slash)),
                                             std::string(pattern.substr(slash))};
}

Result<std::string> propertyPath(std::string_view filePath) {
  auto split = splitRootAndPath(filePath);
  if (!split) return split.status();
  auto& [first, rest] = *split;
  if (std::find(supportedVersions.begin(), supportedVersions.end(), first) !=
      supportedVersions.end()) {
    return base::JoinPath({first, "properties", rest});
  }
  // An unsupported first element is taken as an application name: "/app/v1/file/a" splits into
  // "app", "v1" and "/file/a". The second element is not checked against the supported versions.
  auto again = splitRootAndPath(rest);
  if (!again) return again.status();
  auto& [version, inner] = *again;
  return base::JoinPath({first, version, "properties", inner});
}

// Trailing slashes go first, so "/v1/file/docs/" gives "/v1/file"; "/a" gives "/", and "a" gives
// an empty string.
std::string parentPath(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return std::string();
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

}  // namespace brinmoor::brinmoorclient
