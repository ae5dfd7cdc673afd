/*
 * Pins down by example how path text is cleaned, joined and split.
 */
#include "base/path_text.h"

#include <gtest/gtest.h>

namespace brinmoor::base {
namespace {

TEST(PathText, CleanJoinDirAndBase) {
  // A rooted path cannot climb above its root, so "/a/../../b" gives "/b"; the relative
  // "a/../../b" keeps the step it cannot resolve.
  struct Row {
    const char* in;
    const char* clean;
  } rows[] = {
      {"", "."},
      {"/", "/"},
      {"a//b", "a/b"},
      {"a/./b/", "a/b"},
      {"/a/../../b", "/b"},
      {"a/../../b", "../b"},
      {"/v1/file/docs/", "/v1/file/docs"},
      {"./", "."},
      {"a/b/..", "a"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.in);
    EXPECT_EQ(CleanPath(row.in), row.clean);
  }
  // A later part with a leading slash is appended, not taken as a new root.
  EXPECT_EQ(JoinPath({"/v1/file/docs", "/sub/a.txt"}), "/v1/file/docs/sub/a.txt");
  EXPECT_EQ(JoinPath({"", "", ""}), "");
  EXPECT_EQ(JoinPath({"C:\\root", "sub\\x.txt"}, '\\'), "C:\\root\\sub\\x.txt");
  EXPECT_EQ(DirName("/home/u/a.txt"), "/home/u");
  EXPECT_EQ(DirName("a.txt"), ".");
  EXPECT_EQ(DirName("/a.txt"), "/");
  EXPECT_EQ(BaseName("/home/u/a.txt"), "a.txt");
  EXPECT_EQ(BaseName("/home/u/"), "u");
  EXPECT_EQ(BaseName("/"), "/");
}

}  // namespace
}  // namespace brinmoor::base
