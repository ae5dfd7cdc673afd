/*
 * Words an errno value with the C library's strerror.
 */
#include <cstring>

#include "platform/os_error.h"

namespace brinmoor::platform {

std::string SystemErrorText(int code) {
  return std::strerror(code);
}

}  // namespace brinmoor::platform
