/*
 * Gives a test its own folder and the plain file helpers it works with. The TempDir constructor
 * creates the folder and fixes its path, Join builds paths below it, and the destructor deletes
 * the tree. WriteAt writes through WriteFile first and sets the time afterwards, because a later
 * write would change the time again. The constructor throws on failure, while WriteAt reports a
 * time it cannot set as a failed assertion.
 */
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace brinmoor::testing {

#ifdef _WIN32
// The C runtime has no mkdtemp: a random name, taken only by the one that creates it.
TempDir::TempDir() {
  std::random_device seed;
  std::mt19937_64 random(seed());
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto candidate = std::filesystem::temp_directory_path() /
                     ("brinmoor-test-" + std::to_string(random() % 1000000000));
    std::error_code ec;
    // A name that already exists returns false without an error, so the loop tries another; a real
    // error is retried in the same way until the attempts run out.
    if (std::filesystem::create_directory(candidate, ec)) {
      path_ = candidate;
      return;
    }
  }
  throw std::runtime_error("no temporary folder could be created");
}
#else
TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "brinmoor-test-XXXXXX").string();
  // mkdtemp replaces the X's in place, so it needs a writable copy that ends in a null character.
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = buf.data();
}
#endif

std::string TempDir::Join(const std::string& relative) const {
  // Going through u8string makes the bytes read as UTF-8, not in the platform's narrow encoding.
  // An absolute `relative` would replace path_ instead of extending it.
  std::filesystem::path joined =
      path_ / std::filesystem::path(std::u8string(relative.begin(), relative.end()));
  joined.make_preferred();
  const std::u8string text = joined.u8string();
  return std::string(text.begin(), text.end());
}

TempDir::~TempDir() {
  // With an error code remove_all reports a failure there instead of throwing out of the
  // destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

void WriteFile(const std::filesystem::path& path, const std::string& content) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

void WriteAt(const std::filesystem::path& path, const std::string& content, base::Time modified) {
  WriteFile(path, content);
#ifdef _WIN32
  // FILETIME counts 100 ns steps since 1601-01-01.
  constexpr std::int64_t kEpochIn100ns = 116444736000000000;
  const std::int64_t ticks =
      std::chrono::duration_cast<std::chrono::nanoseconds>(modified.time_since_epoch()).count() /
          100 +
      kEpochIn100ns;
  FILETIME time{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
  HANDLE file = CreateFileW(path.wstring().c_str(), FILE_WRITE_ATTRIBUTES,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE) << path;
  // The result is kept so that the handle is closed before a failed assertion returns.
  const bool set = SetFileTime(file, nullptr, &time, &time) != 0;
  CloseHandle(file);
  ASSERT_TRUE(set) << path;
#else
  // Rounding down keeps the nanoseconds from 0 to 999999999 even before 1970: -0.25 s becomes -1 s
  // and 750000000 ns.
  auto secs = std::chrono::floor<std::chrono::seconds>(modified);
  timespec times[2];
  times[0].tv_sec = times[1].tv_sec = secs.time_since_epoch().count();
  times[0].tv_nsec = times[1].tv_nsec = (modified - secs).count();
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
#endif
}

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

std::vector<std::string> NamesIn(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  // The iterator's order is unspecified, so sorting makes the result comparable.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace brinmoor::testing
