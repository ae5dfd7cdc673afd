/*
 * Works on path text alone and never asks the file system. CleanPath splits at the separator and
 * keeps a stack of elements; JoinPath and DirName build a rough path and leave the tidying to it,
 * while BaseName trims and cuts by itself.
 */
#include "base/path_text.h"

#include <vector>

namespace brinmoor::base {

std::string CleanPath(std::string_view path, char separator) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == separator;
  std::vector<std::string_view> kept;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find(separator, start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view element = path.substr(start, end - start);
    if (element.empty() || element == ".") {
      // Nothing: a doubled separator or a "." element.
    } else if (element == "..") {
      // A leading ".." in a relative path has nothing to remove and must stay: "a/../../b" gives
      // "../b", while "/../b" gives "/b".
      if (!kept.empty() && kept.back() != "..") {
        kept.pop_back();
      } else if (!rooted) {
        kept.push_back(element);
      }
    } else {
      kept.push_back(element);
    }
    start = end + 1;
  }
  std::string out;
  if (rooted) out += separator;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) out += separator;
    out += kept[i];
  }
  return out.empty() ? "." : out;
}

std::string JoinPath(std::initializer_list<std::string_view> elements, char separator) {
  std::string joined;
  for (std::string_view element : elements) {
    if (element.empty()) continue;
    if (!joined.empty()) joined += separator;
    joined += element;
  }
  // Doubled separators from the joining vanish here: "a" and "/b" make "a//b", then "a/b".
  return joined.empty() ? "" : CleanPath(joined, separator);
}

std::string DirName(std::string_view path, char separator) {
  std::size_t last = path.rfind(separator);
  if (last == std::string_view::npos) return ".";
  // The separator is kept in the cut so that "/a" gives "/" and not an empty path.
  return CleanPath(path.substr(0, last + 1), separator);
}

std::string BaseName(std::string_view path, char separator) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == separator) path.remove_suffix(1);
  if (path.size() == 1 && path.front() == separator) return std::string(1, separator);
  std::size_t last = path.rfind(separator);
  return std::string(last == std::string_view::npos ? path : path.substr(last + 1));
}

}  // namespace brinmoor::base
