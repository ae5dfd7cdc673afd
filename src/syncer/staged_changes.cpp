#include "syncer/staged_changes.h"

#include <utility>

#include "platform/local_files.h"
#include "syncer/activity.h"
#include "syncer/change_item.h"

namespace brinmoor::syncer {

namespace {

// Once the submitter is done with the change's result: its path is free for the next change.
void endChange(ChangeQueue& changes, const std::string& profileID, changeItem& item) {
  item.done->WaitReleased();
  changes.Finished(item);
  Activity::Program().Remove(profileID, Work::kRunning);
}

}  // namespace

void CompleteChange(ChangeQueue& changes, const std::string& profileID, changeItem& item,
                    Status result) {
  item.report(std::move(result));
  endChange(changes, profileID, item);
}

StagedChanges::StagedChanges(ChangeQueue& changes, std::string profileID)
    : changes_(changes), profileID_(std::move(profileID)) {}

void StagedChanges::Add(std::shared_ptr<changeItem> item) {
  std::unique_lock lock(mu_);
  waiting_.push_back(std::move(item));
  // A batch is renamed into place before the next flush begins (renames into folders that a
  // flush is writing out wait for it, and the flush for them); the wait for its submitters is
  // left out of that, so another worker may begin the next flush meanwhile. Whoever finds no
  // flush under way and changes waiting makes the next.
  while (!flushing_ && !waiting_.empty()) {
    flushing_ = true;
    std::vector<std::shared_ptr<changeItem>> batch = std::exchange(waiting_, {});
    lock.unlock();
    place(batch, flush(batch));
    lock.lock();
    flushing_ = false;
    lock.unlock();
    for (const std::shared_ptr<changeItem>& done : batch) endChange(changes_, profileID_, *done);
    lock.lock();
  }
}

Status StagedChanges::flush(const std::vector<std::shared_ptr<changeItem>>& batch) {
  std::vector<platform::FileReplacement*> contents;
  contents.reserve(batch.size());
  for (const std::shared_ptr<changeItem>& item : batch) {
    contents.push_back(&item->staged->Content());
  }
  return platform::FlushFinished(contents);
}

void StagedChanges::place(const std::vector<std::shared_ptr<changeItem>>& batch,
                          const Status& flushed) {
  for (const std::shared_ptr<changeItem>& item : batch) {
    Status result = flushed.ok() ? item->staged->Place() : flushed;
    // A content that has no name yet is removed before its submitter hears of the failure.
    item->staged.reset();
    item->report(std::move(result));
  }
}

}  // namespace brinmoor::syncer
