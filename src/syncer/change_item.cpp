#include "syncer/change_item.h"

#include <string>
#include <utility>

namespace brinmoor::syncer {

namespace {

// The decision was made from the target's snapshot; a target edited since then (a file saved
// while an older copy waited to overwrite it) must not be overwritten, deleted or moved aside on
// the strength of that old snapshot. The reconciliation that is retried decides afresh.
Status checkUnchanged(const changeItem& item) {
  const Syncer& target = *item.to;
  Result<EntryState> now = item.profile->currentTarget(item);
  if (!now) return now.status();
  if (*now != target.Seen()) {
    return Status::Error(kTargetChanged,
                         "Sync target " + target.ID() + " changed after the change was decided");
  }
  return Status();
}

}  // namespace

void changeItem::runChange() {
  Status result;
  switch (changeType) {
    case kWriteChange:
      result = write();
      break;
    case kDeleteChange:
      result = checkUnchanged(*this);
      if (result.ok()) result = to->Delete();
      break;
    case kRenameChange:
      result = checkUnchanged(*this);
      if (result.ok()) result = to->Rename();
      break;
    case kCreateDirChange:
      result = createDir();
      break;
    default:
      // No submission makes such a record; answering it keeps its submitter from waiting forever.
      result = Status::Error("Unknown change type " + std::to_string(changeType));
      break;
  }
  done->Give(std::move(result));
}

Status changeItem::write() {
  const EntryState seen = from->Seen();
  Result<std::unique_ptr<util::Reader>> reader = from->Open();
  if (!reader) return reader.status();
  // A side that can tell what it opened has made the snapshot the opened file. One that differs
  // from the decision's (edited, or replaced by an older copy, meanwhile) is not sent: its size
  // and time would not be the ones decided on, and the retry decides afresh.
  Status unchanged;
  if (from->Seen() != seen) {
    unchanged = Status::Error(
        kSourceChanged, "Sync source " + from->ID() + " changed after the change was decided");
  } else {
    // Checked after the source is open, as close to the write as the target can be looked at.
    unchanged = checkUnchanged(*this);
  }
  if (!unchanged.ok()) {
    (void)(*reader)->Close();
    return unchanged;
  }
  return to->Write(std::move(*reader), from->Size(), from->Modified());
}

Status changeItem::createDir() {
  Result<std::shared_ptr<Syncer>> created = to->CreateDir();
  if (!created) return created.status();
  // The submitter compares the new folder with `from`, which watches both; a record still
  // carried out after Stop makes its folder, but nothing is watched for a profile that no
  // longer runs.
  made = std::move(*created);
  return profile->stoppedError();
}

}  // namespace brinmoor::syncer
