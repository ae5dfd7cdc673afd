// Points in time and their texts: RFC 3339 as the server and the activity log write them, and
// the stamp that a file moved aside gets in its name. Times compare by instant; the zone of a
// text only matters for how it is written. The local zone is the platform's
// (platform/local_time.h).
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/status.h"

namespace brinmoor::base {

// A point in time with nanosecond precision. The zero time (Time{}) stands for "no time": the
// time of a folder, of a missing entry, or of a record that carries none.
using Time = std::chrono::sys_time<std::chrono::nanoseconds>;

inline bool IsZero(Time t) {
  return t == Time{};
}

// `t` taken to the nearest whole second, a half second going up. Both sides of a synchronised
// pair take their times this way, so a time that one side keeps to the nanosecond and the other
// to the second is the same instant on both.
Time NearestSecond(Time t);

// The current time.
Time Now();

// RFC 3339 to the whole second (any fraction dropped), in the zone `offsetSeconds` east of UTC:
// 2015-03-05T14:03:22-06:00, or with the letter Z for offset 0.
std::string FormatRfc3339(Time t, int offsetSeconds);

// RFC 3339 with the fraction of a second when there is one (trailing zeros dropped), in the
// zone `offsetSeconds` east of UTC (UTC unless given).
std::string FormatRfc3339Nano(Time t, int offsetSeconds = 0);

// Reads RFC 3339 text: date, "T" (or "t"), hh:mm:ss, an optional fraction of a second, then "Z"
// or a numeric offset with a colon. The error names the text that did not parse. An instant that
// Time cannot hold (before about 1677-09-21 or after 2262-04-11, such as the years 0001 and 9999
// that some servers write for "none" and "never") is refused as out of range.
Result<Time> ParseRfc3339(std::string_view text);

// The stamp inserted into the name of a file moved aside: the time in the zone `offsetSeconds`
// east of UTC as the English month abbreviation, a blank, the day right-aligned in two
// characters, a blank and hh:mm:ss with `separator` between the parts ("Mar  5 14:03:22");
// always 15 characters. The local zone's stamp, with the separator that the system's file names
// take, is platform::RenameStamp.
std::string RenameStamp(Time t, int offsetSeconds, char separator = ':');

}  // namespace brinmoor::base
