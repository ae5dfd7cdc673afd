// A temporary folder for one test, removed with everything in it when the object goes.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "base/time_text.h"

namespace brinmoor::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // The full path of `relative` ("a/b.txt") inside the folder, as UTF-8 text with the
  // platform's separators.
  std::string Join(const std::string& relative) const;

 private:
  std::filesystem::path path_;
};

// Writes `content` to `path`, creating missing parent folders.
void WriteFile(const std::filesystem::path& path, const std::string& content);

// WriteFile, then sets the file's modification time to `modified`, to the nanosecond.
void WriteAt(const std::filesystem::path& path, const std::string& content, base::Time modified);

// The whole content of `path`; empty when it cannot be read.
std::string ReadFile(const std::filesystem::path& path);

// The names of the entries directly in `folder`, sorted.
std::vector<std::string> NamesIn(const std::filesystem::path& folder);

}  // namespace brinmoor::testing
