// The loop of one of a profile's workers: it takes the decided changes that are free to run
// (change_queue.h), carries each out and hands its result to its submitter; a write that stopped
// short of its last steps is finished together with others (staged_changes.h).
//
// Threading: runs on the worker's own thread until the queue is closed and empty.
#pragma once

#include <string>

#include "syncer/change_queue.h"
#include "syncer/staged_changes.h"

namespace brinmoor::syncer {

void RunChanges(ChangeQueue& changes, StagedChanges& staged, const std::string& profileID);

}  // namespace brinmoor::syncer
