// Giving the memory that the program has freed back to the system. The allocator keeps freed
// memory for later use, one pool per thread that allocated; after a burst that many threads
// took part in (a poll pass over a large tree), the pools together would keep the burst's
// whole size resident while the program idles.
//
// Threading: any thread.
#pragma once

namespace brinmoor::platform {

// Bounds the number of the allocator's pools, before the program's threads begin to allocate.
// Each pool keeps what a burst left in it, and a program of many threads would otherwise get one
// pool per thread or so; four hold a profile of 100,000 files idle at about 60 MiB instead of
// about 125 MiB, with no cost to the transfers that could be measured.
void BoundHeaps();

// Returns the free memory of the allocator's pools to the system; what is in use stays.
void ReturnFreeMemory();

}  // namespace brinmoor::platform
