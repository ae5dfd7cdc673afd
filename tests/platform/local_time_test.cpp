#include "platform/local_time.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace brinmoor::platform {
namespace {

using namespace std::chrono;

base::Time at(int y, unsigned mo, unsigned d, int h, int mi, int s) {
  return base::Time(sys_days(year(y) / month(mo) / day(d)) + hours(h) + minutes(mi) + seconds(s));
}

TEST(LocalTime, TextsFollowTheZoneOfTheMachineAndItsDaylightSaving) {
#ifdef _WIN32
  // The C runtime of Windows knows a zone only by the POSIX form of its rules; names on Windows
  // cannot hold ":".
  setenv("TZ", "CST6CDT", 1);
  const char* const stamps[] = {"Mar  5 14.03.22", "Mar 15 14.03.22"};
#else
  setenv("TZ", "America/Chicago", 1);
  const char* const stamps[] = {"Mar  5 14:03:22", "Mar 15 14:03:22"};
#endif
  tzset();
  // 20:03:22 UTC is 14:03:22 in Chicago on 5 March 2015 (standard time, six hours behind); on
  // 15 March daylight saving time has begun (five hours behind).
  EXPECT_EQ(LocalOffsetSeconds(at(2015, 3, 5, 20, 3, 22)), -6 * 3600);
  EXPECT_EQ(LocalOffsetSeconds(at(2015, 3, 15, 19, 3, 22)), -5 * 3600);
  EXPECT_EQ(RenameStamp(at(2015, 3, 5, 20, 3, 22)), stamps[0]);
  EXPECT_EQ(RenameStamp(at(2015, 3, 15, 19, 3, 22)), stamps[1]);
  EXPECT_EQ(FormatRfc3339Local(at(2015, 3, 5, 20, 3, 22)), "2015-03-05T14:03:22-06:00");
  unsetenv("TZ");
  tzset();
}

}  // namespace
}  // namespace brinmoor::platform
