/*
 * Checks the conversions between a Time, which counts nanoseconds, and its texts: RFC 3339 with
 * and without a fraction, and the stamp used for renaming. Most cases are rows of expected text,
 * and several are also parsed back to show that the instant survives. Zones are passed as offsets
 * in seconds, positive to the east, and change only the text, not the instant it stands for.
 */
#include "base/time_text.h"

#include <gtest/gtest.h>

#include "support/status_matchers.h"

namespace brinmoor::base {
namespace {

using namespace std::chrono;
using testing::IsOk;

// Builds an instant from UTC calendar fields. The nanoseconds are added last, so a row can give a
// fraction without repeating the rest.
Time at(int y, unsigned mo, unsigned d, int h, int mi, int s, long long ns = 0) {
  return Time(sys_days(year(y) / month(mo) / day(d)) + hours(h) + minutes(mi) + seconds(s)) +
         nanoseconds(ns);
}

TEST(TimeText, FormatsAndParsesRfc3339) {
  struct Row {
    const char* name;
    Time t;
    int offset;
    const char* text;
  } rows[] = {
      {"utc", at(2015, 3, 5, 20, 3, 22), 0, "2015-03-05T20:03:22Z"},
      {"west", at(2015, 3, 5, 20, 3, 22), -6 * 3600, "2015-03-05T14:03:22-06:00"},
      {"east across midnight", at(2015, 12, 31, 22, 0, 0), 3600, "2015-12-31T23:00:00+01:00"},
      {"fraction dropped", at(2015, 3, 5, 20, 3, 22, 999'000'000), 0, "2015-03-05T20:03:22Z"},
      {"half-hour zone", at(2020, 1, 1, 0, 0, 0), 5 * 3600 + 1800, "2020-01-01T05:30:00+05:30"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(FormatRfc3339(row.t, row.offset), row.text);
    Result<Time> back = ParseRfc3339(row.text);
    ASSERT_THAT(back, IsOk());
    // The text carries whole seconds only, so the way back yields the instant without its
    // fraction: 22.999 s is written as 22, not rounded to 23, and reads back as 22.
    EXPECT_EQ(*back, floor<seconds>(row.t));
  }
}

TEST(TimeText, ParsesFractionsAndRefusesMalformedText) {
  Result<Time> t = ParseRfc3339("2015-03-01T10:20:30.123456789-06:00");
  ASSERT_THAT(t, IsOk());
  EXPECT_EQ(*t, at(2015, 3, 1, 16, 20, 30, 123456789));
  EXPECT_EQ(*ParseRfc3339("2015-03-01T10:20:30.5Z"), at(2015, 3, 1, 10, 20, 30, 500000000));
  // Each text breaks one rule: nothing at all, no time, no zone, a day the month lacks, an offset
  // without its colon, text left over, and a decimal point without digits.
  for (const char* bad :
       {"", "2015-03-01", "2015-03-01T10:20:30", "2015-02-30T10:20:30Z", "2015-03-01T10:20:30+0600",
        "2015-03-01T10:20:30Z trailing", "2015-03-01T10:20:30.Z"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ParseRfc3339(bad).ok());
  }
}

// The years 0001 and 9999 lie far outside the nanoseconds a Time counts; converting them
// overflowed a signed 64-bit count instead of failing.
TEST(TimeText, RefusesInstantsTimeCannotHold) {
  // The offset is applied before the range is judged: 01:47:15+02:00 on 12 April is 23:47:15Z on
  // the 11th and passes, though its local date lies past the last day allowed.
  struct Row {
    const char* text;
    bool ok;
  } rows[] = {
      {"0001-01-01T00:00:00Z", false},
      {"9999-12-31T23:59:59Z", false},
      {"1025-03-01T10:20:31.123456789Z", false},
      {"2262-04-11T23:47:16Z", false},
      {"2262-04-12T01:47:15+02:00", true},
      {"2262-04-11T23:47:15.999999999Z", true},
      {"1677-09-21T00:12:44.999999999Z", false},
      {"1677-09-21T00:12:45Z", true},
      {"1677-09-20T23:12:45-01:00", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    Result<Time> t = ParseRfc3339(row.text);
    if (row.ok) {
      ASSERT_THAT(t, IsOk());
      EXPECT_EQ(*ParseRfc3339(FormatRfc3339Nano(*t)), *t);
      // The latest accepted instant, 23:47:15.999999999, still has to take the added half second
      // without overflowing the count.
      EXPECT_EQ(NearestSecond(*t), floor<seconds>(*t + milliseconds(500)));
    } else {
      EXPECT_EQ(t.status().text(), std::string("parsing time \"") + row.text + "\": out of range");
    }
  }
}

TEST(TimeText, NanoFormTrimsTrailingZeros) {
  EXPECT_EQ(FormatRfc3339Nano(at(2015, 3, 1, 10, 20, 30)), "2015-03-01T10:20:30Z");
  EXPECT_EQ(FormatRfc3339Nano(at(2015, 3, 1, 10, 20, 30, 500000000)), "2015-03-01T10:20:30.5Z");
  // The last digit is not zero, so all nine are kept. At +05:30 the clock passes midnight:
  // 22:40:30 becomes 04:10:30 on the next day.
  const Time t = at(2015, 3, 1, 22, 40, 30, 599999904);
  EXPECT_EQ(FormatRfc3339Nano(t, 5 * 3600 + 1800), "2015-03-02T04:10:30.599999904+05:30");
  EXPECT_EQ(*ParseRfc3339(FormatRfc3339Nano(t, -6 * 3600)), t);
}

TEST(TimeText, NearestSecondTakesAHalfSecondUp) {
  // The row before 1970 tells rounding down from cutting towards zero: -9.4 s plus a half is -8.9
  // s, which must become -9 and not -8.
  struct Row {
    const char* name;
    Time t;
    Time want;
  } rows[] = {
      {"whole", at(2015, 3, 1, 10, 0, 0), at(2015, 3, 1, 10, 0, 0)},
      {"just below a half", at(2015, 3, 1, 10, 0, 0, 499'999'999), at(2015, 3, 1, 10, 0, 0)},
      {"a half", at(2015, 3, 1, 10, 0, 0, 500'000'000), at(2015, 3, 1, 10, 0, 1)},
      {"almost the next", at(2015, 3, 1, 10, 0, 1, 599'999'904), at(2015, 3, 1, 10, 0, 2)},
      {"across midnight", at(2015, 12, 31, 23, 59, 59, 700'000'000), at(2016, 1, 1, 0, 0, 0)},
      {"before 1970", Time(seconds(-10)) + milliseconds(600), Time(seconds(-9))},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(NearestSecond(row.t), row.want);
  }
}

TEST(TimeText, RenameStampIsTheWallClockOfItsZoneWithBlankPaddedDay) {
  // The day takes two columns, so the 5th has a second blank before it and stamps keep one length.
  // The offset can move the month too: 23:30 on 31 December is 1 January an hour to the east.
  EXPECT_EQ(RenameStamp(at(2015, 3, 5, 20, 3, 22), -6 * 3600), "Mar  5 14:03:22");
  EXPECT_EQ(RenameStamp(at(2015, 3, 15, 19, 3, 22), -5 * 3600), "Mar 15 14:03:22");
  EXPECT_EQ(RenameStamp(at(2015, 12, 31, 23, 30, 0), 3600), "Jan  1 00:30:00");
  EXPECT_EQ(RenameStamp(at(2015, 3, 5, 20, 3, 22), -6 * 3600, '.'), "Mar  5 14.03.22");
}

}  // namespace
}  // namespace brinmoor::base
