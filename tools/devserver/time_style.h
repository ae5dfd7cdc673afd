// How the stand-in server writes the times it sends. By default it writes them as the server's
// interface does: whole seconds, in UTC with the letter Z. Tests of the client can make it write
// the fraction of a second that a file carries, and write in another zone, since the client must
// handle servers that do either.
//
// A plain value, fixed at start; safe to share between threads.
#pragma once

#include <string>

#include "base/status.h"
#include "base/time_text.h"

namespace brinmoor::devserver {

struct TimeStyle {
  bool fractions = false;  // write the fraction of a second when there is one
  int offsetSeconds = 0;   // the zone written, east of UTC

  // `t` as the server writes it: RFC 3339 in the zone, whole seconds (any fraction dropped)
  // unless fractions are on.
  std::string Format(base::Time t) const;

  // `t` as the server keeps a time it was sent: to the whole second (the fraction dropped)
  // unless fractions are on.
  base::Time Keep(base::Time t) const;
};

// Reads a zone as "Z" or a numeric offset "+05:30" / "-06:00" into seconds east of UTC.
Result<int> ParseZone(const std::string& text);

}  // namespace brinmoor::devserver
