// The local time zone as the operating system knows it, and the texts written in it.
#pragma once

#include <ctime>
#include <string>

#include "base/time_text.h"

namespace brinmoor::platform {

// The offset of local time from UTC, in seconds east, at the given moment (daylight saving
// time included).
int LocalOffsetSeconds(std::time_t when);
int LocalOffsetSeconds(base::Time t);

// RFC 3339 to the whole second in the local zone (base::FormatRfc3339).
std::string FormatRfc3339Local(base::Time t);

// What separates hours, minutes and seconds in a time written into a file name: Windows allows
// no ":" in names, so a file moved aside there would otherwise fail to be renamed at all.
#ifdef _WIN32
inline constexpr char kNameTimeSeparator = '.';
#else
inline constexpr char kNameTimeSeparator = ':';
#endif

// The stamp of a file moved aside, in local time with kNameTimeSeparator (base::RenameStamp).
std::string RenameStamp(base::Time t);

}  // namespace brinmoor::platform
