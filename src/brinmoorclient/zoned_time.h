// A time as the client sends it to the server: an instant and the zone it is written in. The
// server's texts carry their own zone; a time the client sends keeps the zone of its source (a
// local file's time is written in local time).
//
// A plain value; safe to copy between threads.
#pragma once

#include <string>

#include "base/time_text.h"
#include "platform/local_time.h"

namespace brinmoor::brinmoorclient {

struct ZonedTime {
  // The zero time: "no time", which the client never sends.
  ZonedTime() = default;
  // `t` in the local zone, as a local file's modification time is.
  ZonedTime(base::Time t)  // NOLINT: a plain time is a local one
      : time(t), offsetSeconds(platform::LocalOffsetSeconds(t)) {}
  ZonedTime(base::Time t, int offset) : time(t), offsetSeconds(offset) {}

  bool IsZero() const { return base::IsZero(time); }

  // RFC 3339 in this zone, whole seconds: 2015-12-31T23:00:00+01:00.
  std::string Text() const { return base::FormatRfc3339(time, offsetSeconds); }

  base::Time time{};
  int offsetSeconds = 0;  // east of UTC
};

}  // namespace brinmoor::brinmoorclient
