// Splitting and joining local paths: on Windows both separators count, and what comes out has
// backslashes.
#include "platform/file_path.h"

#include <gtest/gtest.h>

#include <string>

namespace brinmoor::platform {
namespace {

// A trailing separator shows how the two halves differ: DirName cuts at the last separator, so
// "/home/u/sub/" keeps "/home/u/sub", while BaseName passes over it and still gives "sub". Joining
// the two results therefore need not give the path back. A backslash outside Windows is an
// ordinary character of a name.
TEST(FilePath, SplitsAtEverySeparatorThePlatformTakes) {
  struct Row {
    const char* path;
    const char* dir;
    const char* base;
  } rows[] = {
#ifdef _WIN32
      {"C:\\Users\\u\\a.txt", "C:\\Users\\u", "a.txt"},
      {"C:\\Users\\u\\gone/a.txt", "C:\\Users\\u\\gone", "a.txt"},
      {"C:/Users/u/sub/b.txt", "C:\\Users\\u\\sub", "b.txt"},
      {"C:\\Users\\u/sub\\", "C:\\Users\\u\\sub", "sub"},
      {"a.txt", ".", "a.txt"},
#else
      {"/home/u/a.txt", "/home/u", "a.txt"},
      {"/home/u/sub/", "/home/u/sub", "sub"},
      {"/home/u/back\\slash", "/home/u", "back\\slash"},
      {"a.txt", ".", "a.txt"},
#endif
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path);
    EXPECT_EQ(DirName(row.path), row.dir);
    EXPECT_EQ(BaseName(row.path), row.base);
  }
}

// The parts are joined first and cleaned afterwards: the empty part adds nothing, the doubled
// separator shrinks to one, and ".." takes back the "b" before it, which leaves "/a/c".
TEST(FilePath, JoinedPathsAreCleanedWithThePlatformsSeparator) {
#ifdef _WIN32
  EXPECT_EQ(JoinPath({"C:\\Users\\u", "brinmoor-sync/settings.json"}),
            "C:\\Users\\u\\brinmoor-sync\\settings.json");
  EXPECT_EQ(JoinPath({"C:/a/", "", "b/../c"}), "C:\\a\\c");
  EXPECT_TRUE(IsAbsolutePath("C:\\a"));
  EXPECT_FALSE(IsAbsolutePath("a\\b"));
#else
  EXPECT_EQ(JoinPath({"/home/u", "brinmoor-sync/settings.json"}),
            "/home/u/brinmoor-sync/settings.json");
  EXPECT_EQ(JoinPath({"/a/", "", "b/../c"}), "/a/c");
  EXPECT_TRUE(IsAbsolutePath("/a"));
  EXPECT_FALSE(IsAbsolutePath("a/b"));
#endif
}

TEST(FilePath, AbsolutePathKeepsNamesOutsideTheAnsiCodePage) {
  // "Zürich, 東京": UTF-8 in, UTF-8 out, however the system's narrow code page is set.
  const std::string name = "Z\xc3\xbcrich \xe6\x9d\xb1\xe4\xba\xac";
  // No file of this name is created, so the result has to come from the text and the current
  // directory alone.
  const std::string absolute = AbsolutePath(name);
  EXPECT_TRUE(IsAbsolutePath(absolute)) << absolute;
  EXPECT_EQ(BaseName(absolute), name);
}

}  // namespace
}  // namespace brinmoor::platform
