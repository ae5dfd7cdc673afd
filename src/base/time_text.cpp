/*
 * Converts between instants and their text forms. Formatting goes through civilAt, which shifts
 * the instant by the zone offset and splits it into calendar fields for the printing functions.
 * Parsing moves one position through the text with digits and expect, which advance it only on
 * success, then checks the fields, removes the offset and checks the range before nanoseconds are
 * used. The zone offset is given by the caller in seconds east of UTC; nothing here looks up a
 * local zone.
 */
#include "base/time_text.h"

#include <cstdio>
#include <cstdlib>

namespace brinmoor::base {
namespace {

using std::chrono::days;
using std::chrono::floor;
using std::chrono::nanoseconds;
using std::chrono::seconds;

constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

struct Civil {
  int year;
  unsigned month, day, hour, minute, second;
};

// The wall-clock reading of `t` in the zone `offsetSeconds` east of UTC, whole seconds.
Civil civilAt(Time t, int offsetSeconds) {
  // Flooring, unlike truncation, also takes times before 1970 to the earlier second, so the fields
  // belong to the second that contains the instant.
  auto wall = floor<seconds>(t) + seconds(offsetSeconds);
  auto day = floor<days>(wall);
  std::chrono::year_month_day ymd{day};
  std::chrono::hh_mm_ss<seconds> hms{wall - day};
  return Civil{int(ymd.year()),
               unsigned(ymd.month()),
               unsigned(ymd.day()),
               unsigned(hms.hours().count()),
               unsigned(hms.minutes().count()),
               unsigned(hms.seconds().count())};
}

std::string zoneText(int offsetSeconds) {
  if (offsetSeconds == 0) return "Z";
  char sign = offsetSeconds < 0 ? '-' : '+';
  // The sign is taken off first so that division and remainder stay positive: -12600 gives 210
  // minutes, then "-03:30". Seconds of an offset are dropped.
  int minutes = std::abs(offsetSeconds) / 60;
  char buf[16];
  std::snprintf(buf, sizeof buf, "%c%02d:%02d", sign, minutes / 60, minutes % 60);
  return buf;
}

std::string dateTimeText(const Civil& c) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02u:%02u:%02u", c.year, c.month, c.day, c.hour,
                c.minute, c.second);
  return buf;
}

// Reads exactly `width` digits at `pos`.
bool digits(std::string_view text, std::size_t& pos, std::size_t width, int& out) {
  // The length is checked before any character is read, so a text that ends early fails instead of
  // being read past its end.
  if (pos + width > text.size()) return false;
  out = 0;
  for (std::size_t i = 0; i < width; ++i) {
    char ch = text[pos + i];
    if (ch < '0' || ch > '9') return false;
    out = out * 10 + (ch - '0');
  }
  pos += width;
  return true;
}

// Time counts nanoseconds in 64 bits, about 292 years either side of 1970, while a text may name
// any year from 0000 to 9999 (servers write 0001 or 9999 for "none" and "never"). Instants beyond
// these bounds are refused; one second is kept in reserve at each end, so that a time read can
// still be taken to its nearest or its whole second.
constexpr seconds kEarliest = std::chrono::duration_cast<seconds>(nanoseconds::min()) + seconds(1);
constexpr seconds kLatest = std::chrono::duration_cast<seconds>(nanoseconds::max()) - seconds(1);

bool expect(std::string_view text, std::size_t& pos, char want) {
  if (pos >= text.size() || text[pos] != want) return false;
  ++pos;
  return true;
}

}  // namespace

// Adding half a second before flooring sends halves to the later second: 1.4 s becomes 1, 1.5 s
// becomes 2, and -1.5 s becomes -1.
Time NearestSecond(Time t) {
  return floor<seconds>(t + std::chrono::milliseconds(500));
}

Time Now() {
  return std::chrono::time_point_cast<nanoseconds>(std::chrono::system_clock::now());
}

std::string FormatRfc3339(Time t, int offsetSeconds) {
  return dateTimeText(civilAt(t, offsetSeconds)) + zoneText(offsetSeconds);
}

std::string FormatRfc3339Nano(Time t, int offsetSeconds) {
  std::string text = dateTimeText(civilAt(t, offsetSeconds));
  // Measured from the floored second, the fraction is never negative: 0.25 s before 1970 prints as
  // second 59 with ".75".
  auto fraction = (t - floor<seconds>(t)).count();
  // A whole second prints no point at all. The test also ensures a nonzero digit, where the loop
  // that trims zeros stops.
  if (fraction != 0) {
    char buf[16];
    std::snprintf(buf, sizeof buf, ".%09lld", static_cast<long long>(fraction));
    std::string digitsText = buf;
    while (digitsText.back() == '0') digitsText.pop_back();
    text += digitsText;
  }
  return text + zoneText(offsetSeconds);
}

Result<Time> ParseRfc3339(std::string_view text) {
  auto fail = [&] {
    return Status::Error("parsing time \"" + std::string(text) + "\": not an RFC 3339 time");
  };
  std::size_t pos = 0;
  int year, month, day, hour, minute, second;
  if (!digits(text, pos, 4, year) || !expect(text, pos, '-') || !digits(text, pos, 2, month) ||
      !expect(text, pos, '-') || !digits(text, pos, 2, day)) {
    return fail();
  }
  if (pos >= text.size() || (text[pos] != 'T' && text[pos] != 't')) return fail();
  ++pos;
  if (!digits(text, pos, 2, hour) || !expect(text, pos, ':') || !digits(text, pos, 2, minute) ||
      !expect(text, pos, ':') || !digits(text, pos, 2, second)) {
    return fail();
  }
  long long nanos = 0;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    int count = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      // Digits after the ninth are read but dropped, not rounded, which also keeps nanos from
      // overflowing on a long fraction.
      if (count < 9) nanos = nanos * 10 + (text[pos] - '0');
      ++count;
      ++pos;
    }
    if (count == 0) return fail();
    // Scales a short fraction up to nanoseconds: ".5" has one digit, so 5 is multiplied by ten
    // eight times, giving 500000000.
    for (; count < 9; ++count) nanos *= 10;
  }
  int offset = 0;
  if (pos < text.size() && (text[pos] == 'Z' || text[pos] == 'z')) {
    ++pos;
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    int sign = text[pos] == '-' ? -1 : 1;
    ++pos;
    int oh, om;
    if (!digits(text, pos, 2, oh) || !expect(text, pos, ':') || !digits(text, pos, 2, om) ||
        oh > 23 || om > 59) {
      return fail();
    }
    offset = sign * (oh * 3600 + om * 60);
  } else {
    // A time without a zone is refused, since it would not name one instant.
    return fail();
  }
  if (pos != text.size()) return fail();
  std::chrono::year_month_day ymd{std::chrono::year(year), std::chrono::month(unsigned(month)),
                                  std::chrono::day(unsigned(day))};
  // The calendar check refuses days such as February 30. Second 60 is let through for leap seconds
  // and rolls over, so 23:59:60 becomes 00:00:00 of the next day.
  if (!ymd.ok() || hour > 23 || minute > 59 || second > 60) return fail();
  auto wall = std::chrono::sys_days(ymd) + std::chrono::hours(hour) +
              std::chrono::minutes(minute) + seconds(second);
  // The text gives local time, so an offset east of UTC is subtracted: 00:30 at +02:00 is 22:30
  // UTC the day before.
  const std::chrono::sys_seconds instant = wall - seconds(offset);
  // Compared while still in whole seconds, because a year such as 9999 would overflow once
  // converted to nanoseconds.
  if (instant.time_since_epoch() < kEarliest || instant.time_since_epoch() > kLatest) {
    return Status::Error("parsing time \"" + std::string(text) + "\": out of range");
  }
  return Time(instant) + nanoseconds(nanos);
}

std::string RenameStamp(Time t, int offsetSeconds, char separator) {
  Civil c = civilAt(t, offsetSeconds);
  char buf[32];
  // Months count from 1 and the table from 0. The day is padded with a blank, not a zero, so the
  // stamp keeps its width: "Mar  5 09:07:02" with ':' as separator.
  std::snprintf(buf, sizeof buf, "%s %2u %02u%c%02u%c%02u", kMonths[c.month - 1], c.day, c.hour,
                separator, c.minute, separator, c.second);
  return buf;
}

}  // namespace brinmoor::base
