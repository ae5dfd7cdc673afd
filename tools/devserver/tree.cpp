/*
 * Maps the elements of a request path to a place below the root, and describes files and folders
 * as JSON. Resolve checks each name, then has Inside find where the joined path really leads.
 * ListingJson puts symbolic links through the same test and builds each entry with RecordJson.
 */
#include "tree.h"

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <nlohmann/json.hpp>

#include "base/time_text.h"
#include "platform/os_error.h"

namespace brinmoor::devserver {
namespace {

namespace fs = std::filesystem;

std::string fileUrl(const std::vector<std::string>& elements) {
  std::string url = "/v1/file/";
  for (std::size_t i = 0; i < elements.size(); ++i) {
    if (i > 0) url += '/';
    url += elements[i];
  }
  return url;
}

}  // namespace

bool PlainName(std::string_view name) {
  // The explicit length 2 keeps the NUL in the search set; a plain literal would end before it.
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

// Inside compares resolved paths, so the root must be resolved too; canonical throws if it does
// not exist.
Tree::Tree(const fs::path& root, TimeStyle times) : root_(fs::canonical(root)), times_(times) {}

bool Tree::Inside(const fs::path& path) const {
  std::error_code ec;
  // The weak form accepts a path whose last parts do not exist yet.
  fs::path real = fs::weakly_canonical(path, ec);
  if (ec) return false;
  // Compares whole elements, not characters: with root /srv/a, the path /srv/ab differs at "ab"
  // and is refused, while /srv/a itself passes.
  auto [rootEnd, realIt] = std::mismatch(root_.begin(), root_.end(), real.begin(), real.end());
  return rootEnd == root_.end();
}

Result<fs::path> Tree::Resolve(const std::vector<std::string>& elements) const {
  fs::path p = root_;
  for (const std::string& e : elements) {
    if (!PlainName(e)) return Status::Error(kOutside, "Invalid path");
    p /= e;
  }
  if (!Inside(p)) return Status::Error(kOutside, "Invalid path");
  return p;
}

std::string Tree::RecordJson(const std::vector<std::string>& elements,
                             const struct stat& st) const {
  bool isDir = S_ISDIR(st.st_mode);
  base::Time modified{std::chrono::seconds(st.st_mtim.tv_sec) +
                      std::chrono::nanoseconds(st.st_mtim.tv_nsec)};
  nlohmann::ordered_json j = {
      // The top folder /v1/file/ is named by the last element of its path, as every other.
      {"name", elements.empty() ? std::string("file") : elements.back()},
      {"url", fileUrl(elements)},
      {"size", isDir ? 0 : static_cast<std::int64_t>(st.st_size)},
      {"modified", times_.Format(modified)},
      {"isDir", isDir},
      {"permissions", {{"owner", "rw"}, {"public", ""}, {"friend", ""}, {"private", "rw"}}},
  };
  // With replace, a file name that is not valid UTF-8 gets substitute characters; the default
  // handler would throw.
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Result<std::string> Tree::ListingJson(const fs::path& folder,
                                      const std::vector<std::string>& elements) const {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return platform::ErrnoStatus("open", folder.string(), errno);
  std::vector<std::string> names;
  while (dirent* d = ::readdir(dir)) {
    std::string_view name = d->d_name;
    if (name == "." || name == ".." || name.starts_with(kUploadPrefix)) continue;
    names.emplace_back(name);
  }
  ::closedir(dir);
  std::sort(names.begin(), names.end());

  std::string out = "[";
  std::vector<std::string> childElements = elements;
  childElements.emplace_back();
  bool first = true;
  for (const std::string& name : names) {
    fs::path child = folder / name;
    struct stat st;
    if (::lstat(child.c_str(), &st) != 0) continue;
    // A link that stays inside is described by its target, as stat overwrites what lstat found; a
    // dangling one is skipped.
    if (S_ISLNK(st.st_mode) && (!Inside(child) || ::stat(child.c_str(), &st) != 0)) continue;
    childElements.back() = name;
    if (!first) out += ',';
    out += RecordJson(childElements, st);
    first = false;
  }
  out += ']';
  return out;
}

}  // namespace brinmoor::devserver
