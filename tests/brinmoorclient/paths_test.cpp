/*
 * Pins down the exact strings the path helpers return and the byte count that multipartOverhead
 * promises for a multipart body, so that a length computed beforehand agrees with what
 * MultipartWriter produces.
 */
#include "brinmoorclient/paths.h"

#include <gtest/gtest.h>

#include "brinmoorclient/multipart.h"
#include "support/status_matchers.h"

namespace brinmoor::brinmoorclient {
namespace {

using testing::HasErrorText;
using testing::IsOk;

TEST(ServerPaths, BuildsPropertyPaths) {
  struct Row {
    const char* file;
    const char* property;
  } rows[] = {
      {"/v1/file/docs/report.txt", "v1/properties/file/docs/report.txt"},
      {"/v1/file/docs", "v1/properties/file/docs"},
      {"/v1/file/docs/", "v1/properties/file/docs"},
      {"/notes/v1/file/a.txt", "notes/v1/properties/file/a.txt"},
      {"/v1", "v1/properties"},
      {"v1/file//a/./b/../c", "v1/properties/file/a/c"},
  };
  // The last row shows the cleaning: in "v1/file//a/./b/../c" the doubled slash and the dot go,
  // and "b/.." cancels out, leaving a/c.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.file);
    Result<std::string> p = propertyPath(row.file);
    ASSERT_THAT(p, IsOk());
    EXPECT_EQ(*p, row.property);
  }
  EXPECT_THAT(propertyPath(""), HasErrorText("Invalid pattern"));
}

TEST(ServerPaths, SplitsAtTheFirstSlashOnly) {
  auto split = splitRootAndPath("/v1/file/a");
  ASSERT_THAT(split, IsOk());
  EXPECT_EQ(split->first, "v1");
  EXPECT_EQ(split->second, "/file/a");
  auto alone = splitRootAndPath("v1");
  ASSERT_THAT(alone, IsOk());
  EXPECT_EQ(alone->second, "/");
  EXPECT_EQ(parentPath("/v1/file/docs/report.txt"), "/v1/file/docs");
  // A trailing slash does not count as a level: the parent is that of "docs", not "docs" itself.
  EXPECT_EQ(parentPath("/v1/file/docs/"), "/v1/file");
}

TEST(Multipart, OverheadMatchesTheWriterForAnyName) {
  // Sixty-character boundaries give 228 bytes around one byte each of field, name and content.
  EXPECT_EQ(multipartOverhead(), 228);
  for (std::string name : {"a.txt", "", "with \"quotes\" and \\", "line\r\nbreak.txt"}) {
    SCOPED_TRACE(name);
    MultipartWriter w;
    EXPECT_EQ(w.Boundary().size(), 60u);
    std::string body = w.FilePart("file", name) + "xyz" + w.Close();
    // The overhead leaves out the field name (4 bytes for "file"), the escaped file name and the
    // content (3 for "xyz"). For "a.txt" that is 228 + 4 + 5 + 3 = 240.
    EXPECT_EQ(static_cast<std::int64_t>(body.size()),
              multipartOverhead() + 4 + static_cast<std::int64_t>(quoteEscape(name).size()) + 3);
  }
  EXPECT_EQ(quoteEscape("a\"b\\c\r\nd"), "a\\\"b\\\\c%0D%0Ad");
  // Two fresh writers must not share a boundary.
  EXPECT_NE(MultipartWriter().Boundary(), MultipartWriter().Boundary());
}

}  // namespace
}  // namespace brinmoor::brinmoorclient
