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

// Appends `text` as a JSON string. Plain printable ASCII, what nearly every name is, goes out as
// it is; anything else is escaped by the JSON library (invalid UTF-8 replaced), as before.
void appendQuoted(std::string& out, std::string_view text) {
  const bool plain = std::all_of(text.begin(), text.end(), [](char c) {
    return c >= 0x20 && c < 0x7f && c != '"' && c != '\\';
  });
  if (!plain) {
    out += nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return;
  }
  out += '"';
  out += text;
  out += '"';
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
  // Below the root (itself canonical), names that are no links and neither "." nor ".." stay
  // inside, which a look at each entry tells; only a path through a link is resolved, which asks
  // after every element from the top.
  auto [rootLeft, below] = std::mismatch(root_.begin(), root_.end(), path.begin(), path.end());
  if (rootLeft == root_.end()) {
    std::string walked = root_.string();
    bool plain = true;
    bool missing = false;  // nothing is there from here on, so nothing leads elsewhere
    for (auto it = below; it != path.end() && plain; ++it) {
      const std::string name = it->string();
      if (name.empty()) continue;  // after a trailing slash
      if (name == "." || name == "..") plain = false;
      if (!plain || missing) continue;
      walked += '/';
      walked += name;
      struct stat st;
      if (::lstat(walked.c_str(), &st) != 0) {
        missing = errno == ENOENT;
        plain = missing;
      } else if (S_ISLNK(st.st_mode)) {
        plain = false;
      }
    }
    if (plain) return true;
  }
  std::error_code ec;
  fs::path real = fs::weakly_canonical(path, ec);
  if (ec) return false;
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
  // Written out by hand: a listing of thousands of entries spent most of its time building and
  // dropping a JSON object for each of them.
  std::string out = "{\"name\":";
  // The top folder /v1/file/ is named by the last element of its path, as every other.
  appendQuoted(out, elements.empty() ? std::string_view("file") : elements.back());
  out += ",\"url\":";
  appendQuoted(out, fileUrl(elements));
  out += ",\"size\":";
  out += std::to_string(isDir ? 0 : static_cast<std::int64_t>(st.st_size));
  out += ",\"modified\":";
  appendQuoted(out, times_.Format(modified));
  out += isDir ? ",\"isDir\":true" : ",\"isDir\":false";
  out += R"(,"permissions":{"owner":"rw","public":"","friend":"","private":"rw"}})";
  return out;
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
