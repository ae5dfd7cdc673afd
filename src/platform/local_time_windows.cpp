#include <ctime>

#include "platform/local_time.h"

namespace brinmoor::platform {

int LocalOffsetSeconds(std::time_t when) {
  std::tm local{};
  std::tm utc{};
  if (localtime_s(&local, &when) != 0 || gmtime_s(&utc, &when) != 0) return 0;
  // Read both broken-down times back as if they were local; the difference is the offset.
  utc.tm_isdst = local.tm_isdst;
  return static_cast<int>(std::difftime(std::mktime(&local), std::mktime(&utc)));
}

}  // namespace brinmoor::platform
