// Syncer: one file or folder on one side of a synchronised pair. The local entry and the remote
// entry implement it, and the sync engine never looks behind it.
//
// An entry is a snapshot: Exists, IsDir, Size and Modified answer from what the side said when
// the entry was built or last refreshed, without touching the disk or the network. Entries are
// shared by reference (std::shared_ptr) and used by one task at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/reader.h"
#include "base/status.h"
#include "base/time_text.h"
#include "platform/local_files.h"

namespace brinmoor::syncer {

class Profile;

// What an entry says about its path: the part of the snapshot that a decided change relies on.
struct EntryState {
  bool exists = false;
  bool isDir = false;
  std::int64_t size = 0;
  base::Time modified{};

  friend bool operator==(const EntryState&, const EntryState&) = default;
};

// A side that cannot list its folders for a compare; the engine then lets the monitors report
// the folders' entries instead (StartMonitor).
inline constexpr ErrorKind kNotListed{"folder not listed"};

class Syncer;

// A write carried out up to its last steps: the new content complete in a file of its own, not
// yet flushed to the disk nor under the entry's name. A flush of the disk costs as much for one
// small file as for many, so several staged writes share one flush (platform::FlushFinished on
// their contents) before each takes its name (Place). Dropped before it is placed, the write is
// undone and the entry is as it was.
class StagedWrite {
 public:
  virtual ~StagedWrite() = default;

  // The new content, for the shared flush.
  virtual platform::FileReplacement& Content() = 0;

  // Once the content is flushed: gives it the entry's name.
  virtual Status Place() = 0;

  // Flushes the content on its own and gives it its name: a write that shares no flush.
  Status FinishAlone() {
    if (Status s = platform::FlushFinished({&Content()}); !s.ok()) return s;
    return Place();
  }
};

// A folder as WatchAndList found it.
struct Listing {
  // False when the folder was watched for the profile's identity already; nothing is listed then.
  bool fresh = false;
  std::vector<std::shared_ptr<Syncer>> entries;
};

class Syncer {
 public:
  virtual ~Syncer() = default;

  // Creates a folder at this entry's path and returns an entry for it; fails when something
  // exists there already (the side's own text).
  virtual Result<std::shared_ptr<Syncer>> CreateDir() = 0;

  // Removes the entry, a folder with everything in it. An absent entry is a success.
  virtual Status Delete() = 0;

  // True when the entry's monitor reported it removed (or a retry carried that mark over); false
  // for an entry that never existed.
  virtual bool Deleted() const = 0;
  virtual void SetDeleted(bool deleted) = 0;

  virtual bool Exists() const = 0;

  // The identity, unique in the program: the full local path, or the full URL of a remote entry.
  virtual std::string ID() const = 0;

  // True for an existing folder; false for a file and for a missing entry.
  virtual bool IsDir() const = 0;

  // The modification time of a file (a local one to the whole second); the zero time for a
  // folder and a missing entry. Stable until the entry is refreshed.
  virtual base::Time Modified() const = 0;

  // Opens the content for reading; the caller closes the reader (or hands it to Write). A side
  // that can tell what it has opened (the local disk) replaces the snapshot with the opened
  // file's state, so Size and Modified describe what the reader gives.
  virtual Result<std::unique_ptr<base::Reader>> Open() = 0;

  // The path within the profile: the profile's root on this side answers its own full path;
  // every other entry answers the rest below that root, beginning with a separator.
  virtual std::string Path(const Profile& profile) const = 0;

  // Moves a file aside on its own side, under its old name with a time stamp added. Once moved,
  // the entry stands for the freed name: it no longer exists, so the newer version of the file
  // can be written there through it.
  virtual Status Rename() = 0;

  // Content length in bytes; 0 for a missing entry.
  virtual std::int64_t Size() const = 0;

  // Starts watching this folder for the profile and reports, on other tasks, the entries that
  // need synchronising; returns without waiting for those reports. Watching a folder already
  // watched for a profile of the same identity does nothing. A file fails with
  // "Can't start monitoring a non-directory".
  virtual Status StartMonitor(const std::shared_ptr<Profile>& profile) = 0;

  // Stops watching this folder and the folders below it for the profile of that identity.
  virtual Status StopMonitor(const std::shared_ptr<Profile>& profile) = 0;

  // Writes the reader's content here (creating or replacing the file), sets the modification
  // time and closes the reader, which the entry takes over.
  virtual Status Write(std::unique_ptr<base::Reader> reader, std::int64_t size,
                       base::Time modified) = 0;

  // Write up to its last steps, which the caller carries out (StagedWrite). A side whose writes
  // have no such steps writes whole and returns null.
  virtual Result<std::unique_ptr<StagedWrite>> Stage(std::unique_ptr<base::Reader> reader,
                                                     std::int64_t size, base::Time modified);

  // Asks the side again what is at this entry's path now, leaving the snapshot as it is. The
  // worker compares it with Seen() just before a change acts on the entry, so a file edited
  // after the decision is never overwritten, deleted or moved on the strength of old facts.
  virtual Result<EntryState> Current() const = 0;

  // The last element of the entry's path.
  virtual std::string Name() const { return std::string(); }

  // Starts watching this folder for the profile without reporting its entries, and lists it, so
  // the engine compares the two sides' entries pair by pair itself. The watch begins before the
  // listing, so nothing that changes afterwards is missed; a server folder keeps the listing as
  // the one it last saw, so its next poll reports only what changed after it.
  virtual Result<Listing> WatchAndList(const std::shared_ptr<Profile>& profile);

  // The entries of this folder as the side holds them now; none for a file or a missing entry.
  virtual Result<std::vector<std::shared_ptr<Syncer>>> List() const;

  // List, for a compare of this folder (watched already) pair by pair, which acts on what it
  // finds: a server folder also keeps the listing as the one it last saw, as WatchAndList does.
  // Its next poll then compares with what the compare saw; with the listing before, an entry the
  // compare found new and that went again before that poll would be in neither, and its going
  // would never be reported.
  virtual Result<std::vector<std::shared_ptr<Syncer>>> ListToCompare() const;

  // An entry for `name` inside this folder that its listing did not hold, made without asking
  // the side again (a local entry looks at the disk, which is cheap). Null where the side cannot.
  virtual std::shared_ptr<Syncer> Absent(const std::string& name) const;

  // The identity of the folder that holds this entry, where the side can look at a whole folder
  // at once (FolderStates) for less than one look per entry; empty where a look at one entry
  // costs as little (the local disk).
  virtual std::string FolderID() const { return std::string(); }

  // The state of every entry of the folder that holds this entry, by name, as the side holds
  // them now (a folder that is not there holds none). Fails with kNotListed on a side without a
  // FolderID.
  virtual Result<std::map<std::string, EntryState>> FolderStates() const;

  // The snapshot's state.
  EntryState Seen() const { return EntryState{Exists(), IsDir(), Size(), Modified()}; }
};

// Called by a monitor for each watching profile and each changed entry; the program's two
// handlers route the change to the other side and reconcile it.
using ChangeHandler =
    std::function<void(const std::shared_ptr<Profile>&, const std::shared_ptr<Syncer>&)>;

}  // namespace brinmoor::syncer
