#include <malloc.h>

#include "platform/free_memory.h"

namespace brinmoor::platform {

void ReturnFreeMemory() {
  (void)::_heapmin();
}

}  // namespace brinmoor::platform
