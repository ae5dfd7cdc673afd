/*
 * Each record taken either moves on to `staged`, when its write succeeded with last steps still
 * open, or is completed here at once.
 */
#include "syncer/change_worker.h"

#include <memory>
#include <utility>

#include "syncer/activity.h"
#include "syncer/change_item.h"

namespace brinmoor::syncer {

void RunChanges(ChangeQueue& changes, StagedChanges& staged, const std::string& profileID) {
  Activity& activity = Activity::Program();
  while (std::shared_ptr<changeItem> item = changes.Take()) {
    // Added before the queued count drops, so the record is at no moment counted as neither.
    activity.Add(profileID, Work::kRunning);
    activity.Remove(profileID, Work::kQueued, 1, item->bytes());
    Status result = item->runChange();
    if (result.ok() && item->staged) {
      staged.Add(std::move(item));
    } else {
      CompleteChange(changes, profileID, *item, std::move(result));
    }
  }
}

}  // namespace brinmoor::syncer
