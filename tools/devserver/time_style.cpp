/*
 * Writes times as RFC 3339 text, cuts them to the precision in use, and parses zone text into the
 * seconds that Format takes as its offset.
 */
#include "time_style.h"

#include <chrono>

namespace brinmoor::devserver {

std::string TimeStyle::Format(base::Time t) const {
  return fractions ? base::FormatRfc3339Nano(t, offsetSeconds)
                   : base::FormatRfc3339(t, offsetSeconds);
}

base::Time TimeStyle::Keep(base::Time t) const {
  // Floor rounds towards the past, so half a second before 1970 becomes -1 s, not 0.
  return fractions ? t : std::chrono::floor<std::chrono::seconds>(t);
}

Result<int> ParseZone(const std::string& text) {
  if (text == "Z") return 0;
  auto digit = [&](std::size_t i) { return text[i] >= '0' && text[i] <= '9'; };
  // The size test comes first so that no index below reads past the text.
  if (text.size() != 6 || (text[0] != '+' && text[0] != '-') || !digit(1) || !digit(2) ||
      text[3] != ':' || !digit(4) || !digit(5)) {
    return Status::Error("--zone wants Z or an offset such as +05:30, not " + text);
  }
  int hours = (text[1] - '0') * 10 + (text[2] - '0');
  int minutes = (text[4] - '0') * 10 + (text[5] - '0');
  if (hours > 23 || minutes > 59) return Status::Error("--zone is out of range: " + text);
  int offset = hours * 3600 + minutes * 60;
  return text[0] == '-' ? -offset : offset;
}

}  // namespace brinmoor::devserver
