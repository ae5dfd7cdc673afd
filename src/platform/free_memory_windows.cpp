#include <malloc.h>

#include "platform/free_memory.h"

namespace brinmoor::platform {

// The C runtime keeps one heap for the process.
void BoundHeaps() {}

void ReturnFreeMemory() {
  (void)::_heapmin();
}

}  // namespace brinmoor::platform
