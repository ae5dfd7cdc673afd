// Giving the memory that the program has freed back to the system. The allocator keeps freed
// memory for later use, one pool per thread that allocated; after a burst that many threads
// took part in (a poll pass over a large tree), the pools together would keep the burst's
// whole size resident while the program idles.
//
// Threading: any thread.
#pragma once

namespace brinmoor::platform {

// Returns the free memory of the allocator's pools to the system; what is in use stays.
void ReturnFreeMemory();

}  // namespace brinmoor::platform
