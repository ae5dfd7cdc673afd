// The local time zone as the operating system knows it.
#pragma once

#include <ctime>

namespace brinmoor::platform {

// The offset of local time from UTC, in seconds east, at the given moment (daylight saving
// time included).
int LocalOffsetSeconds(std::time_t when);

}  // namespace brinmoor::platform
