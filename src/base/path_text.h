// Lexical path cleaning and joining for any separator: "/" for server paths and URLs, the
// platform's separator for local paths (platform/file_path.h builds on this).
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace brinmoor::base {

// The shortest equivalent path by lexical processing alone: repeated separators collapse,
// "." elements go, ".." removes the element before it (and is dropped at the root of a rooted
// path), and no trailing separator remains except for the root itself. An empty result is ".".
std::string CleanPath(std::string_view path, char separator = '/');

// Joins the non-empty elements with the separator and cleans the result; "" when all are empty.
std::string JoinPath(std::initializer_list<std::string_view> elements, char separator = '/');

// Everything before the last separator, cleaned ("." when there is none).
std::string DirName(std::string_view path, char separator = '/');

// The last element after any trailing separators are dropped ("." for an empty path, the
// separator itself for the root).
std::string BaseName(std::string_view path, char separator = '/');

}  // namespace brinmoor::base
