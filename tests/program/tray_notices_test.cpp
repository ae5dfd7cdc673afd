// The notification area's words: the status line of the overall state, and notifications that
// come once for each new problem or conflict and never in a flood.
#include "app/tray_notices.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace brinmoor::app {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

TEST(TrayNotices, StatusLineOfTheOverallState) {
  struct Row {
    const char* name;
    OverallState overall;
    std::string want;
  } rows[] = {
      {"all in step", {}, "All folders are in step"},
      {"syncing files", {2, 12, {}, 0}, "Syncing 12 files"},
      {"one file", {1, 1, {}, 0}, "Syncing 1 file"},
      {"starting, nothing counted yet", {1, 0, {}, 0}, "Syncing 1 profile"},
      {"a problem wins over syncing",
       {1, 5, {"docs: Nothing answers at this address"}, 0},
       "Needs a look: docs: Nothing answers at this address"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(TrayStatus(row.overall), row.want);
  }
}

TEST(TrayNotices, EachNewProblemOnceAndNeverAFlood) {
  TrayNotices notices;
  const auto start = std::chrono::steady_clock::time_point{} + 1h;
  OverallState quiet;
  EXPECT_FALSE(notices.Next(quiet, start).notice);

  OverallState down{0, 0, {"docs: Nothing answers at this address"}, 0};
  std::optional<TrayNotice> first = notices.Next(down, start + 1s).notice;
  ASSERT_TRUE(first);
  EXPECT_EQ(first->body, "docs: Nothing answers at this address");
  // The same problem, second after second: told once.
  for (int i = 2; i < 100; ++i)
    EXPECT_FALSE(notices.Next(down, start + std::chrono::seconds(i)).notice);

  // Two more problems and a conflict soon after the first notice wait for the gap, then come
  // in one notice.
  OverallState worse{
      0, 0, {"docs: Nothing answers at this address", "music: gone", "photos: x"}, 1};
  const auto soon = start + 100s;
  ASSERT_TRUE(notices.Next(worse, soon).notice) << "the gap since the first has passed";
  OverallState more = worse;
  more.problems.push_back("video: y");
  more.conflicts = 3;
  EXPECT_FALSE(notices.Next(more, soon + 1s).notice) << "within the gap";
  std::optional<TrayNotice> merged = notices.Next(more, soon + kNoticeGap + 1s).notice;
  ASSERT_TRUE(merged);
  EXPECT_THAT(merged->summary, HasSubstr("2 new problems"));
  EXPECT_THAT(merged->body, HasSubstr("video: y"));
  EXPECT_THAT(merged->body, HasSubstr("2 files were changed on both sides"));

  // A problem that went away and came back is news again.
  EXPECT_FALSE(notices.Next(quiet, soon + 100s).notice);
  std::optional<TrayNotice> again = notices.Next(down, soon + 200s).notice;
  ASSERT_TRUE(again);
  EXPECT_EQ(again->body, "docs: Nothing answers at this address");
}

}  // namespace
}  // namespace brinmoor::app
