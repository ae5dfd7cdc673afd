/*
 * Takes the zone offset from localtime_r, or 0 (UTC) when the conversion fails.
 */
#include "platform/local_time.h"

namespace brinmoor::platform {

int LocalOffsetSeconds(std::time_t when) {
  std::tm local{};
  if (localtime_r(&when, &local) == nullptr) return 0;
  return static_cast<int>(local.tm_gmtoff);
}

}  // namespace brinmoor::platform
