#include "local/local_entry.h"

#include <algorithm>
#include <chrono>

#include "local/disk.h"
#include "local/monitor_state.h"
#include "local/temp_names.h"
#include "platform/file_path.h"
#include "platform/local_time.h"
#include "platform/os_error.h"
#include "syncer/profile.h"
#include "util/periods.h"
#include "util/timer.h"

namespace brinmoor::local {

struct File::Snapshot {
  bool exists = false;
  Metadata info;  // meaningful only when exists
};

namespace {

// A missing path gives the default state. A folder's time is left at its default, so it plays no
// part when two states are compared.
syncer::EntryState stateOf(bool exists, const Metadata& info) {
  if (!exists) return syncer::EntryState{};
  return syncer::EntryState{true, info.isDir, info.size,
                            info.isDir ? base::Time{} : base::NearestSecond(info.modified)};
}

base::Time::duration settlePeriod() {
  return std::chrono::duration_cast<base::Time::duration>(util::SettlePeriod());
}

// A local write staged: its path stays kept from the change monitor until the content has its
// name.
class StagedFile final : public syncer::StagedWrite {
 public:
  StagedFile(StagedReplacement staged, std::unique_ptr<IgnoreScope> ignoring)
      : staged_(std::move(staged)), ignoring_(std::move(ignoring)) {}

  platform::FileReplacement& Content() override { return staged_.replacement(); }
  Status Place() override { return staged_.Place(); }

 private:
  StagedReplacement staged_;
  std::unique_ptr<IgnoreScope> ignoring_;
};

}  // namespace

File::File(std::string filePath) : filepath_(std::move(filePath)) {}

std::shared_ptr<File> File::New(std::string filePath) {
  // The refresh comes before the entry is handed out because the constructor leaves snapshot_
  // null, and the readers dereference it unchecked.
  std::shared_ptr<File> file(new File(std::move(filePath)));
  file->refresh();
  return file;
}

// The caller shares ownership, so a snapshot it took stays valid and unchanged when a refresh
// swaps in another. Take it once per decision: two calls may return different snapshots.
std::shared_ptr<const File::Snapshot> File::snapshot() const {
  std::lock_guard lock(mu_);
  return snapshot_;
}

void File::setSnapshot(std::shared_ptr<const Snapshot> snapshot) {
  std::lock_guard lock(mu_);
  snapshot_ = std::move(snapshot);
}

void File::refresh() {
  auto fresh = std::make_shared<Snapshot>();
  if (std::optional<Metadata> info = ReadMetadata(filepath_)) {
    fresh->exists = true;
    fresh->info = *info;
  }
  setSnapshot(std::move(fresh));
}

bool File::Exists() const {
  return snapshot()->exists;
}

bool File::IsDir() const {
  auto s = snapshot();
  return s->exists && s->info.isDir;
}

base::Time File::Modified() const {
  auto s = snapshot();
  return stateOf(s->exists, s->info).modified;
}

std::int64_t File::Size() const {
  auto s = snapshot();
  return s->exists ? s->info.size : 0;
}

// Reads the disk but leaves the snapshot alone, so the two can be compared. A path that cannot be
// read is reported as a missing entry, not as an error.
Result<syncer::EntryState> File::Current() const {
  std::optional<Metadata> info = ReadMetadata(filepath_);
  return stateOf(info.has_value(), info.value_or(Metadata{}));
}

std::string File::Path(const syncer::Profile& profile) const {
  if (!profile.Local) return filepath_;
  if (profile.Local->ID() == filepath_) return filepath_;
  std::string root = profile.Local->Path(profile);
  // With the root /a, the entry /a/b.txt becomes /b.txt, its separator kept; a path that does not
  // start with the root's text is returned whole.
  if (filepath_.starts_with(root)) return filepath_.substr(root.size());
  return filepath_;
}

Result<std::vector<std::shared_ptr<File>>> File::Children() {
  refresh();
  std::vector<std::shared_ptr<File>> children;
  if (!IsDir()) return children;
  Result<std::vector<std::string>> names = ReadNames(filepath_);
  if (!names.ok()) return names.status();
  children.reserve(names->size());
  for (const std::string& name : *names) {
    if (IsTemporaryName(name)) continue;
    std::shared_ptr<File> child = New(platform::JoinPath({filepath_, name}));
    if (child->Exists()) children.push_back(std::move(child));
  }
  return children;
}

std::string File::Name() const {
  return platform::BaseName(filepath_);
}

Result<std::vector<std::shared_ptr<syncer::Syncer>>> File::List() const {
  // Children refreshes the entry it is called on, so a temporary entry takes that refresh and this
  // one's snapshot stays as it was.
  Result<std::vector<std::shared_ptr<File>>> children = New(filepath_)->Children();
  if (!children.ok()) return children.status();
  return std::vector<std::shared_ptr<syncer::Syncer>>(children->begin(), children->end());
}

std::shared_ptr<syncer::Syncer> File::Absent(const std::string& name) const {
  return New(platform::JoinPath({filepath_, name}));
}

Result<std::unique_ptr<base::Reader>> File::Open() {
  Result<std::unique_ptr<platform::OpenedFile>> opened = OpenForReading(filepath_);
  if (!opened.ok()) {
    // The refresh tells a file that is gone, reported as kNotExist, from one that is there but
    // cannot be opened, which keeps the system's error.
    refresh();
    if (!Exists()) return Status::Error(platform::kNotExist, "file does not exist");
    return opened.status();
  }
  // The snapshot becomes the file as opened: Size and Modified then describe exactly what the
  // reader gives, whatever happened to the path before or happens to it after.
  auto fresh = std::make_shared<Snapshot>();
  fresh->exists = true;
  fresh->info = (*opened)->Opened();
  setSnapshot(std::move(fresh));
  return std::unique_ptr<base::Reader>(std::move(*opened));
}

Result<std::unique_ptr<syncer::StagedWrite>> File::Stage(std::unique_ptr<base::Reader> reader,
                                                         std::int64_t size, base::Time modified) {
  if (!reader) return Status::Error("nothing to write to " + filepath_);
  refresh();
  auto ignoring = std::make_unique<IgnoreScope>(filepath_);
  Result<StagedReplacement> staged = StageReplacing(filepath_, *reader, size, modified);
  Status closed = reader->Close();
  if (!staged.ok()) return staged.status();
  if (!closed.ok()) return closed;
  return std::unique_ptr<syncer::StagedWrite>(
      std::make_unique<StagedFile>(std::move(*staged), std::move(ignoring)));
}

Status File::Write(std::unique_ptr<base::Reader> reader, std::int64_t size, base::Time modified) {
  Result<std::unique_ptr<syncer::StagedWrite>> staged = Stage(std::move(reader), size, modified);
  if (!staged.ok()) return staged.status();
  return (*staged)->FinishAlone();
}

Status File::Delete() {
  refresh();
  // Deleting what is already gone succeeds without touching the watches or the disk.
  if (!Exists()) return Status();
  IgnoreScope ignoring(filepath_);
  if (IsDir()) {
    // Watches end before anything is removed, so no profile keeps a folder that is gone.
    if (Status s = stopWatcherRecursive(nullptr); !s.ok()) return s;
  }
  return RemoveTree(filepath_);
}

Status File::Rename() {
  refresh();
  if (IsDir()) return Status::Error("Can't call rename on a directory");
  IgnoreScope ignoring(filepath_);
  // Two moves aside within one second get the same stamp; the second must not replace the
  // first copy.
  Status moved = RenameNoReplace(filepath_, StampedPath(filepath_, base::Now()));
  // Not read from the disk again: a file that appears at the freed name meanwhile must count
  // as a change there, so a write through this entry refuses to replace it.
  if (moved.ok()) setSnapshot(std::make_shared<Snapshot>());
  return moved;
}

Result<std::shared_ptr<syncer::Syncer>> File::CreateDir() {
  refresh();
  if (Exists()) return Status::Error("Can't create directory, name already exists");
  IgnoreScope ignoring(filepath_);
  if (Status s = MakeFolder(filepath_); !s.ok()) return s;
  // This entry's snapshot still says missing; the returned entry is the one that has read the new
  // folder.
  return std::shared_ptr<syncer::Syncer>(New(filepath_));
}

void File::waitInUse(std::function<void(bool present)> settled) {
  auto s = snapshot();
  if (!s->exists) {
    settled(false);
    return;
  }
  // The first wait is measured from the snapshot's time, without a new read of the disk.
  settleAfter(s->info.modified, std::move(settled));
}

void File::settleAfter(base::Time modified, std::function<void(bool present)> settled) {
  // Nothing has written to the file for a full period: it has settled. Otherwise the next look
  // comes when the period since the last change will have passed, a full period at most.
  base::Time::duration remaining = modified + settlePeriod() - base::Now();
  if (remaining <= base::Time::duration::zero()) {
    settled(true);
    return;
  }
  // The cap matters for times in the future. With a 4 s period, a file changed at second 10 and
  // seen at 11 is looked at 3 s later; one stamped 100 would wait 93 s but waits 4.
  auto delay =
      std::min(std::chrono::duration_cast<util::Duration>(remaining), util::SettlePeriod());
  // The job holds a shared pointer to the entry, which keeps it alive until the timer fires even
  // if nobody else does.
  util::Timers::Shared().After(delay,
                               [self = shared_from_this(), settled = std::move(settled)]() mutable {
                                 self->settleLook(std::move(settled));
                               });
}

void File::settleLook(std::function<void(bool present)> settled) {
  std::optional<Metadata> now = ReadMetadata(filepath_);
  if (!now) {
    settled(false);
    return;
  }
  auto s = snapshot();
  // Times are compared at full precision here, not rounded as in Modified, so two writes within
  // one second still count as a change.
  if (now->size == s->info.size && now->modified == s->info.modified) {
    settled(true);
    return;
  }
  auto changed = std::make_shared<Snapshot>();
  changed->exists = true;
  changed->info = *now;
  setSnapshot(std::move(changed));
  // The wait starts over from the new time, so a file that keeps changing is not reported until it
  // rests. With a 4 s period, a look at second 14 that finds a change at 13 leads to another at
  // 17.
  settleAfter(now->modified, std::move(settled));
}

std::string StampedPath(const std::string& path, base::Time at) {
  std::size_t nameStart = path.find_last_of(platform::kSeparator);
  nameStart = nameStart == std::string::npos ? 0 : nameStart + 1;
  std::size_t dot = path.rfind('.');
  // A dot before the last element belongs to a folder: /a.b/notes gets its stamp at the end. In
  // /a/x.tar.gz the stamp goes between /a/x.tar and .gz.
  if (dot == std::string::npos || dot < nameStart) return path + platform::RenameStamp(at);
  return path.substr(0, dot) + platform::RenameStamp(at) + path.substr(dot);
}

}  // namespace brinmoor::local
