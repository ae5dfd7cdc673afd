#include <malloc.h>

#include "platform/free_memory.h"

namespace brinmoor::platform {

void ReturnFreeMemory() {
  (void)::malloc_trim(0);
}

}  // namespace brinmoor::platform
