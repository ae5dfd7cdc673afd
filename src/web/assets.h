// The files the browser needs (the application, its web libraries and fonts, the tray icons),
// carried inside the program as gzip streams and served for every GET path that no JSON route
// takes.
//
// The table is made at build time (tools/embed) and only read while the program runs, so every
// function here may be called from any number of threads at once. Each call decompresses into
// a buffer of its own; nothing is cached.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "base/status.h"
#include "web/http_types.h"

namespace brinmoor::web {

// One embedded file: its asset name ("web/css/index.css") and its bytes as one gzip stream.
struct EmbeddedFile {
  std::string_view name;
  std::span<const unsigned char> gzip;
};

// The program's table, in the order the build listed the files. Defined by the generated source.
std::span<const EmbeddedFile> EmbeddedFiles();

// The uncompressed bytes of the asset `name` from `table`. Backslashes in `name` count as
// slashes; names are otherwise compared exactly, letter case included. Errors:
// "Asset <name> not found", and "Asset <name> can't read by error: Read \"<name>\": <reason>"
// when the stored bytes do not decompress (with the name as the table has it in the quotes).
Result<std::string> AssetFrom(std::span<const EmbeddedFile> table, std::string_view name);

// AssetFrom over the program's table.
Result<std::string> Asset(std::string_view name);

// The GET handler of every path that no other route takes: "/" serves "web/index.html", any
// other path the asset "web" joined with it (cleaned, so "/css/./index.css" is the style sheet).
void rootGet(const httplib::Request& request, httplib::Response& response);

// Answers the asset `asset` as the content of the request's path: the type from the path's
// extension (sniffed from the content when it has none), the length, byte ranges (206), no
// modification time. A missing or unreadable asset is the plain 404 "404 page not found".
// Leaves the status unset on success so that the server answers a range request with 206.
void writeAsset(const httplib::Request& request, httplib::Response& response,
                std::string_view asset);

}  // namespace brinmoor::web
