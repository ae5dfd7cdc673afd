// The local time zone as the operating system knows it.
#pragma once

#include <ctime>

namespace brinmoor::platform {

// The offset of local time from UTC, in seconds east, at the given moment (daylight saving
// time included).
int LocalOffsetSeconds(std::time_t when);

// What separates hours, minutes and seconds in a time written into a file name: Windows allows
// no ":" in names, so a file moved aside there would otherwise fail to be renamed at all.
#ifdef _WIN32
inline constexpr char kNameTimeSeparator = '.';
#else
inline constexpr char kNameTimeSeparator = ':';
#endif

}  // namespace brinmoor::platform
