// Local paths with the platform's separator ("/" on Linux, "\" on Windows). Every local path the
// program forms goes through these, so separators and cleaning are the same everywhere.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace brinmoor::platform {

#ifdef _WIN32
inline constexpr char kSeparator = '\\';
#else
inline constexpr char kSeparator = '/';
#endif

// Joins the non-empty elements with the separator and cleans the result; on Windows forward
// slashes count as separators too and come out as backslashes.
std::string JoinPath(std::initializer_list<std::string_view> elements);

// The folder part of a path: everything before its last separator, cleaned. On Windows "/"
// counts as a separator too, and the result has backslashes.
std::string DirName(std::string_view path);

// The last element of a path (on Windows after either separator).
std::string BaseName(std::string_view path);

// The path with the platform's separators turned into "/" (and back).
std::string ToSlash(std::string_view path);
std::string FromSlash(std::string_view path);

// The path made absolute against the current folder and cleaned; the path itself, cleaned,
// when the current folder cannot be read.
std::string AbsolutePath(std::string_view path);

// Whether the path names its place without the current folder ("/..." on Linux; a drive or a
// share on Windows).
bool IsAbsolutePath(std::string_view path);

}  // namespace brinmoor::platform
