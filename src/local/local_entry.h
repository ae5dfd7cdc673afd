// File: a file or folder on this machine as one side of a synchronised pair. An entry is a path
// with a snapshot of what the file system said about it when the entry was built or last
// refreshed; it holds no open handle. The plain readers (Exists, IsDir, Size, Modified) answer
// from the snapshot and never touch the disk; Children, Write, Delete, Rename, CreateDir and
// StartMonitor refresh it first, and Open replaces it with what the opened file says through
// its handle (a reader that reaches the end of a file changed meanwhile fails instead of
// handing out the changed content; platform::OpenedFile).
//
// Every operation that changes the disk keeps its own path from the change monitor while it
// runs, so the program's own changes do not come back as the user's. Write builds the new
// content in a temporary file beside the target and renames it over the target only when all
// bytes and the modification time are in place, so a failed write leaves the old file as it was;
// Stage stops before the flush and the rename, so that many writes share one flush.
//
// Threading: an entry is used by one task at a time, except that a profile's root entry is
// shared; a refresh replaces the whole snapshot at once, so a concurrent reader sees the old or
// the new one, never a mix. Two entries of one path are independent snapshots.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/status.h"
#include "base/time_text.h"
#include "syncer/syncer.h"

namespace brinmoor::local {

class File final : public syncer::Syncer, public std::enable_shared_from_this<File> {
 public:
  // Builds an entry for `filePath` (kept exactly as given; it is the identity) and reads its
  // metadata. Never fails: an unreadable path gives an entry that does not exist.
  static std::shared_ptr<File> New(std::string filePath);

  // Reads the metadata again and replaces the snapshot with what it finds.
  void refresh();

  // The entries of the folder, in the order the file system lists them, leaving out names that
  // vanish before their metadata is read and the program's temporary files. A file or a missing
  // entry has none. Fails with the OS error when the folder cannot be read.
  Result<std::vector<std::shared_ptr<File>>> Children();

  // Calls `settled` once the file has stopped changing: at once for a missing entry and for one
  // whose modification time lies a full settling period in the past; otherwise it looks again
  // (on a timer, not a waiting thread) when that period will have passed, at most a settling
  // period later, until a look finds size and time as the look before or the last change a full
  // period ago. Each new look is stored in the snapshot. `present` is false when the last look
  // found the path gone. `settled` runs on this thread or on an executor job.
  void waitInUse(std::function<void(bool present)> settled);

  // Starts watching this folder for the profile and lists it, the watch first; no list when it
  // is watched for the profile's identity already. The watch-limit refusal is logged and given
  // in `refused`, and the folder is listed all the same.
  Result<std::optional<std::vector<std::shared_ptr<File>>>> watch(
      const std::shared_ptr<syncer::Profile>& profile, Status& refused);

  // Ends the watches of this folder and of every folder below it, deepest first, for the
  // profile of that identity, or for every profile when `profile` is null.
  Status stopWatcherRecursive(const syncer::Profile* profile);

  // syncer::Syncer
  Result<std::shared_ptr<syncer::Syncer>> CreateDir() override;
  Status Delete() override;
  bool Deleted() const override { return deleted_.load(); }
  void SetDeleted(bool deleted) override { deleted_.store(deleted); }
  bool Exists() const override;
  std::string ID() const override { return filepath_; }
  bool IsDir() const override;
  // To the nearest whole second, a half second going up.
  base::Time Modified() const override;
  Result<std::unique_ptr<base::Reader>> Open() override;
  std::string Path(const syncer::Profile& profile) const override;
  Status Rename() override;
  std::int64_t Size() const override;
  Status StartMonitor(const std::shared_ptr<syncer::Profile>& profile) override;
  Status StopMonitor(const std::shared_ptr<syncer::Profile>& profile) override;
  Status Write(std::unique_ptr<base::Reader> reader, std::int64_t size,
               base::Time modified) override;
  Result<std::unique_ptr<syncer::StagedWrite>> Stage(std::unique_ptr<base::Reader> reader,
                                                     std::int64_t size,
                                                     base::Time modified) override;
  Result<syncer::EntryState> Current() const override;
  std::string Name() const override;
  Result<syncer::Listing> WatchAndList(const std::shared_ptr<syncer::Profile>& profile) override;
  Result<std::vector<std::shared_ptr<syncer::Syncer>>> List() const override;
  std::shared_ptr<syncer::Syncer> Absent(const std::string& name) const override;

 private:
  struct Snapshot;
  explicit File(std::string filePath);
  std::shared_ptr<const Snapshot> snapshot() const;
  void setSnapshot(std::shared_ptr<const Snapshot> snapshot);
  void settleAfter(base::Time modified, std::function<void(bool present)> settled);
  void settleLook(std::function<void(bool present)> settled);

  const std::string filepath_;
  mutable std::mutex mu_;
  std::shared_ptr<const Snapshot> snapshot_;  // Guarded by mu_; never null.
  std::atomic<bool> deleted_{false};
};

// The path of a file moved aside at `at`: the path without its extension, the local time's
// stamp, then the extension (the text from the last "." of the last element; a name whose only
// "." leads it is all extension).
std::string StampedPath(const std::string& path, base::Time at);

}  // namespace brinmoor::local
