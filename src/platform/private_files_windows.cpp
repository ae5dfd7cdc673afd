#include "platform/private_files.h"

namespace brinmoor::platform {

Result<bool> KeepPrivate(const std::string&) {
  return false;
}

}  // namespace brinmoor::platform
