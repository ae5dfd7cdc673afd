/*
 * Reads and writes whole files through the standard streams and turns failures into platform
 * statuses built from errno values. Streams carry no error code of their own, so errno is cleared
 * before a file is opened and lastErrno picks it up after a failure. Folder work uses error codes
 * in place of exceptions, and errnoOf converts them.
 */
#include "config/settings_io.h"

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>
#include <vector>

#include "platform/os_error.h"

namespace brinmoor::config {
namespace fs = std::filesystem;
namespace {

fs::path toPath(std::string_view utf8) {
  // The char8_t view makes the path read the bytes as UTF-8; plain char would mean the platform's
  // own narrow encoding.
  return fs::path(std::u8string_view(reinterpret_cast<const char8_t*>(utf8.data()), utf8.size()));
}

std::string toText(const fs::path& path) {
  std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

// The errno value behind a filesystem error code.
int errnoOf(const std::error_code& ec) {
  return ec.default_error_condition().value();
}

// The errno value a failed stream operation left, or EIO when the library left none.
int lastErrno() {
  return errno != 0 ? errno : EIO;
}

}  // namespace

Result<std::string> ReadWholeFile(const std::string& path) {
  std::error_code ec;
  if (fs::is_directory(toPath(path), ec)) return platform::ErrnoStatus("read", path, EISDIR);
  errno = 0;
  std::ifstream in(toPath(path), std::ios::binary);
  if (!in) return platform::ErrnoStatus("open", path, lastErrno());
  std::string content{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad()) return platform::ErrnoStatus("read", path, lastErrno());
  return content;
}

Status WriteWholeFile(const std::string& path, std::string_view bytes) {
  errno = 0;
  std::ofstream out(toPath(path), std::ios::binary | std::ios::trunc);
  if (!out) return platform::ErrnoStatus("open", path, lastErrno());
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Closing flushes the buffered bytes, so a full disk may show only now; the stream is tested
  // after it for that reason.
  out.close();
  if (!out) return platform::ErrnoStatus("write", path, lastErrno());
  return {};
}

Status MakeFolders(const std::string& folder) {
  fs::path target = toPath(folder);
  std::error_code ec;
  // Collected innermost first, made outermost first, so a failure names the folder it met.
  std::vector<fs::path> missing;
  // With only /a present, /a/b/c collects /a/b/c and then /a/b. The break stops at a root, which
  // is its own parent.
  for (fs::path p = target; !p.empty() && !fs::exists(p, ec); p = p.parent_path()) {
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    // False without an error means that the folder is there already, perhaps made meanwhile by
    // another process.
    if (!fs::create_directory(*it, ec) && ec) {
      return platform::ErrnoStatus("mkdir", toText(*it), errnoOf(ec));
    }
  }
  // Catches a target that exists as a plain file, for which the loops above find nothing to make.
  if (!fs::is_directory(target, ec)) return platform::ErrnoStatus("mkdir", folder, ENOTDIR);
  return {};
}

}  // namespace brinmoor::config
