#include <malloc.h>

#include "platform/free_memory.h"

// Under AddressSanitizer the sanitizer's allocator holds all memory and the C library's heap
// is never set up; trimming it from two threads at once then sets it up twice and crashes
// inside the library.
#if defined(__SANITIZE_ADDRESS__)
#define BRINMOOR_OWN_ALLOCATOR 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define BRINMOOR_OWN_ALLOCATOR 1
#endif
#endif

namespace brinmoor::platform {

void BoundHeaps() {
#if !defined(BRINMOOR_OWN_ALLOCATOR)
  (void)::mallopt(M_ARENA_MAX, 4);
#endif
}

void ReturnFreeMemory() {
#if !defined(BRINMOOR_OWN_ALLOCATOR)
  (void)::malloc_trim(0);
#endif
}

}  // namespace brinmoor::platform
