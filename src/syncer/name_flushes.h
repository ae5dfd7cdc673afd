// The folders that took new names (a downloaded file renamed into place) which may not be on the
// disk yet. A file's content is flushed before it takes its name, but the name itself is on the
// disk only once its folder has been flushed. What both sides agree on about such a file must
// not reach the store before its name does: after a crash in between, the next start would find
// a record of a file that is not there and take it for a deletion, to be passed on to the
// server. The base writer therefore flushes the noted folders once before each of its
// transactions, one flush for all the names a folder took meanwhile, instead of one per file.
//
// Threading: any thread; the set has a lock of its own, never held across a flush.
#pragma once

#include <string>

#include "base/status.h"

namespace brinmoor::syncer {

// Notes that a name was given in `folder` (a full local path); called once the rename is done.
void NoteNewName(const std::string& folder);

// Flushes every folder noted before the call. A folder that is gone (or is no folder any more)
// holds none of its names and counts as flushed; a folder whose flush fails stays noted for the
// next call. The first failure, or success.
Status FlushNewNames();

}  // namespace brinmoor::syncer
