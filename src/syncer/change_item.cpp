#include "syncer/change_item.h"

#include <string>
#include <utility>

#include "platform/file_path.h"
#include "platform/local_time.h"
#include "syncer/activity.h"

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

// Passes the bytes read on to the profile's activity, so the page can tell how far a transfer
// has come and how fast it goes.
class CountingReader final : public base::Reader {
 public:
  CountingReader(std::unique_ptr<base::Reader> inner, std::string id, std::uint64_t transfer)
      : inner_(std::move(inner)), id_(std::move(id)), transfer_(transfer) {}

  Result<std::size_t> Read(char* buffer, std::size_t n) override {
    Result<std::size_t> read = inner_->Read(buffer, n);
    if (read && *read > 0) {
      Activity::Program().Moved(id_, transfer_, static_cast<std::int64_t>(*read));
    }
    return read;
  }
  Status Close() override { return inner_->Close(); }

 private:
  std::unique_ptr<base::Reader> inner_;
  std::string id_;
  std::uint64_t transfer_;
};

// The entry's path below its profile's root, slash-separated, as the page shows it.
std::string shownPath(const Syncer& entry, const Profile& profile) {
  std::string path = platform::ToSlash(entry.Path(profile));
  return path.empty() || path.front() != '/' ? "/" + path : path;
}

// Where a file moved aside goes: its name with the time stamp before the extension.
std::string stampedPath(const std::string& path, base::Time at) {
  const std::size_t nameStart = path.rfind('/') + 1;
  const std::size_t dot = path.rfind('.');
  if (dot == std::string::npos || dot < nameStart) return path + platform::RenameStamp(at);
  return path.substr(0, dot) + platform::RenameStamp(at) + path.substr(dot);
}

}  // namespace

Status changeItem::runChange() {
  switch (changeType) {
    case kWriteChange:
      return write();
    case kDeleteChange: {
      Status unchanged = checkUnchanged(*this);
      return unchanged.ok() ? to->Delete() : unchanged;
    }
    case kRenameChange: {
      if (Status unchanged = checkUnchanged(*this); !unchanged.ok()) return unchanged;
      const base::Time at = base::Now();
      Status renamed = to->Rename();
      if (renamed.ok()) noteMovedAside(at);
      return renamed;
    }
    case kCreateDirChange:
      return createDir();
    default:
      // No submission makes such a record; answering it keeps its submitter from waiting forever.
      return Status::Error("Unknown change type " + std::to_string(changeType));
  }
}

void changeItem::report(Status result) {
  done->Offer(std::move(result));
}

Status changeItem::write() {
  const EntryState seen = from->Seen();
  Result<std::unique_ptr<base::Reader>> reader = from->Open();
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
  Activity& activity = Activity::Program();
  const std::string id = profile->ID();
  const std::uint64_t transfer = activity.Began(id, shownPath(*to, *profile), from->Size());
  auto counted = std::make_unique<CountingReader>(std::move(*reader), id, transfer);
  Result<std::unique_ptr<StagedWrite>> written =
      to->Stage(std::move(counted), from->Size(), from->Modified());
  activity.Ended(id, transfer);
  if (!written.ok()) return written.status();
  staged = std::move(*written);
  return Status();
}

void changeItem::noteMovedAside(base::Time at) {
  const std::string path = shownPath(*to, *profile);
  const bool remote = profile->Remote && to->ID().starts_with(profile->Remote->ID());
  Activity::Program().NoteMovedAside(profile->ID(),
                                     MovedAside{path, stampedPath(path, at), at, remote});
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
