/*
 * Words a system error code through Win32Message, which is given it as a DWORD.
 */
#include "platform/os_error.h"
#include "platform/win32_support.h"

namespace brinmoor::platform {

std::string SystemErrorText(int code) {
  return Win32Message(static_cast<DWORD>(code));
}

}  // namespace brinmoor::platform
