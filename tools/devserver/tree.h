// The folder the stand-in server serves, and the one way to reach a path inside it: every path
// of a request is resolved here, and a path that leads out of the root ("..", a symbolic link
// to elsewhere) is refused.
//
// Stateless apart from the root and the way it writes times; safe from any thread. Concurrent
// requests on one path meet only in the file system, which orders them.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"
#include "time_style.h"

namespace brinmoor::devserver {

// A path that would leave the root, or holds an element that is not a plain name.
inline constexpr ErrorKind kOutside{"path outside the root"};

// Names of upload files that are not complete yet; never listed, never served.
inline constexpr std::string_view kUploadPrefix = ".devserver-upload-";

class Tree {
 public:
  Tree(const std::filesystem::path& root, TimeStyle times);

  const std::filesystem::path& root() const { return root_; }

  // The path of `elements` below the root. Fails with kOutside when an element is empty, "."
  // or "..", holds a slash or a NUL, or when the existing part of the path resolves (through
  // symbolic links) to a place outside the root.
  Result<std::filesystem::path> Resolve(const std::vector<std::string>& elements) const;

  // Whether `path`, with symbolic links followed, lies inside the root.
  bool Inside(const std::filesystem::path& path) const;

  // The record of an entry: name (the last element of the url; "file" for the top folder), url
  // (/v1/file/ and the elements), size, modified (RFC 3339 as the time style writes it), isDir
  // and permissions, as JSON text.
  std::string RecordJson(const std::vector<std::string>& elements, const struct stat& st) const;

  // The records of a folder's entries, sorted by name, as a JSON array text. Entries that
  // vanish while listed, unfinished uploads and links that lead out are left out.
  Result<std::string> ListingJson(const std::filesystem::path& folder,
                                  const std::vector<std::string>& elements) const;

 private:
  std::filesystem::path root_;
  TimeStyle times_;
};

// Whether a single name is acceptable as a file name in the tree.
bool PlainName(std::string_view name);

}  // namespace brinmoor::devserver
