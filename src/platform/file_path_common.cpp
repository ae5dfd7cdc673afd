#include <algorithm>
#include <filesystem>
#include <system_error>

#include "base/path_text.h"
#include "platform/file_path.h"

namespace brinmoor::platform {
namespace {

// std::filesystem takes and gives narrow text in the ANSI code page on Windows; the program's
// paths are UTF-8 everywhere, so they cross over as char8_t.
std::filesystem::path fsPath(std::string_view utf8) {
  return std::filesystem::path(
      std::u8string(reinterpret_cast<const char8_t*>(utf8.data()), utf8.size()));
}

std::string utf8Text(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(reinterpret_cast<const char*>(text.data()), text.size());
}

}  // namespace

std::string ToSlash(std::string_view path) {
  std::string out(path);
  std::replace(out.begin(), out.end(), kSeparator, '/');
  return out;
}

std::string FromSlash(std::string_view path) {
  std::string out(path);
  std::replace(out.begin(), out.end(), '/', kSeparator);
  return out;
}

std::string JoinPath(std::initializer_list<std::string_view> elements) {
  std::string joined;
  for (std::string_view element : elements) {
    if (element.empty()) continue;
    if (!joined.empty()) joined += kSeparator;
    joined += element;
  }
  if (joined.empty()) return "";
  return base::CleanPath(FromSlash(joined), kSeparator);
}

// Windows takes "/" as a separator as well, so a path may hold both.
std::string DirName(std::string_view path) {
  return base::DirName(FromSlash(path), kSeparator);
}

std::string BaseName(std::string_view path) {
  return base::BaseName(FromSlash(path), kSeparator);
}

std::string AbsolutePath(std::string_view path) {
  std::error_code ec;
  std::filesystem::path cwd = std::filesystem::current_path(ec);
  std::string p(path);
  if (!ec && !fsPath(p).is_absolute()) p = utf8Text(cwd / fsPath(p));
  return base::CleanPath(FromSlash(p), kSeparator);
}

bool IsAbsolutePath(std::string_view path) {
  return fsPath(path).is_absolute();
}

}  // namespace brinmoor::platform
