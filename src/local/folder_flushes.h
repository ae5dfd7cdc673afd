// Folder flushes shared by the writes that renamed files into one folder. A downloaded file is
// flushed before it takes its name, and the name itself is on the disk only once its folder has
// been flushed after the rename; writes that renamed into a folder while a flush of it ran wait
// for one more flush, which then serves all of them, instead of one flush each.
//
// Threading: any thread. A folder's flush runs on the thread of one of its waiting writes, never
// under the lock; the others wait for it.
#pragma once

#include <string>

#include "base/status.h"

namespace brinmoor::local {

// Returns once a flush of `folder` begun after the call has completed: its result (the
// operating system's error when the flush failed).
Status FlushRenamesIn(const std::string& folder);

}  // namespace brinmoor::local
