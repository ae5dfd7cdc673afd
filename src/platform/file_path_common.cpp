#include <algorithm>
#include <filesystem>
#include <system_error>

#include "base/path_text.h"
#include "platform/file_path.h"

namespace brinmoor::platform {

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

std::string DirName(std::string_view path) {
  return base::DirName(path, kSeparator);
}

std::string BaseName(std::string_view path) {
  return base::BaseName(path, kSeparator);
}

std::string AbsolutePath(std::string_view path) {
  std::error_code ec;
  std::filesystem::path cwd = std::filesystem::current_path(ec);
  std::string p(path);
  if (!ec && !std::filesystem::path(p).is_absolute()) p = (cwd / p).string();
  return base::CleanPath(FromSlash(p), kSeparator);
}

bool IsAbsolutePath(std::string_view path) {
  return std::filesystem::path(std::string(path)).is_absolute();
}

}  // namespace brinmoor::platform
