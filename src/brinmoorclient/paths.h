// Package-internal: the server's path forms. A file path (/v1/file/docs/report.txt) names a
// file's content; the matching property path (v1/properties/file/docs/report.txt) its record.
//
// Pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "base/status.h"

namespace brinmoor::brinmoorclient {

// Where the files of the server's own folder tree live; folders are made and files moved only
// below it.
inline constexpr std::string_view kFileRoot = "/v1/file/";

// The first element of `pattern` and the rest, which begins with "/" ("/" when there is no
// rest): "/v1/file/a" gives "v1" and "/file/a". Fails with "Invalid pattern" when empty.
Result<std::pair<std::string, std::string>> splitRootAndPath(std::string_view pattern);

// The property path of a file path, without a leading slash: the version (or an application
// name and then the version), "properties" and the rest, joined and cleaned.
Result<std::string> propertyPath(std::string_view filePath);

// The folder part of a slash path: "/v1/file/docs/a.txt" gives "/v1/file/docs".
std::string parentPath(std::string_view path);

}  // namespace brinmoor::brinmoorclient
