/*
 * Turns a base::Time into whole seconds for the system's zone lookup and hands the offset found to
 * the base formatters.
 */
#include "platform/local_time.h"

namespace brinmoor::platform {

int LocalOffsetSeconds(base::Time t) {
  // Floor, not truncation: half a second before the epoch becomes -1, not 0.
  auto secs = std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
  return LocalOffsetSeconds(static_cast<std::time_t>(secs));
}

std::string FormatRfc3339Local(base::Time t) {
  return base::FormatRfc3339(t, LocalOffsetSeconds(t));
}

std::string RenameStamp(base::Time t) {
  return base::RenameStamp(t, LocalOffsetSeconds(t), kNameTimeSeparator);
}

}  // namespace brinmoor::platform
