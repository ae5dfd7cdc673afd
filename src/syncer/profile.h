// Profile: one sync profile while it runs, a local root folder paired with a remote root folder
// and the rules that govern the pair. Sync decides what a reported change means; the profile's
// change queue and its workers carry the decided changes out.
//
// Profiles are made with std::make_shared and shared by reference; monitors keep them by
// identity (ID), never by object. A profile is started at most once and never again after Stop.
//
// The queue's workers carry out up to Transfers changes side by side; two changes of one path,
// or of a folder and anything below it, never overlap and run in the order decided
// (change_queue.h).
//
// Threading: Start, Stop, Sync and the submissions may be called from any thread, Sync from
// several at once. The public fields are set before Start and not changed afterwards.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/status.h"
#include "base/time_text.h"
#include "syncer/syncer.h"
#include "util/executor.h"
#include "util/rendezvous.h"

namespace re2 {
class RE2;
}

namespace brinmoor::syncer {

class SyncBase;
class DeletionGuard;
struct AgreedEntry;
struct changeItem;

// How many changes of one profile run side by side unless a profile says otherwise, and the
// bounds the settings allow.
inline constexpr int kDefaultTransfers = 8;
inline constexpr int kMinTransfers = 1;
inline constexpr int kMaxTransfers = 64;

// Direction codes.
inline constexpr int kBothWays = 0;
inline constexpr int kToRemoteOnly = 1;
inline constexpr int kToLocalOnly = 2;

// Conflict-resolution codes.
inline constexpr int kOverwriteOlder = 0;
inline constexpr int kRenameOlder = 1;

// Change-type codes of a queued change.
inline constexpr int kWriteChange = 0;
inline constexpr int kDeleteChange = 1;
inline constexpr int kRenameChange = 2;
inline constexpr int kCreateDirChange = 3;

// A change submitted to a profile that is not started, or no longer: "Sync profile <name> is
// stopped" (or "... is not started").
inline constexpr ErrorKind kProfileStopped{"sync profile stopped"};

// A change whose target was changed on its side after the change was decided, so it was left
// alone: "Sync target <identity> changed after the change was decided".
inline constexpr ErrorKind kTargetChanged{"sync target changed"};

// A path found on neither side while a change of it is under way, which may still leave a copy
// on one side; the pair is tried again.
inline constexpr ErrorKind kChangeUnderWay{"sync change under way"};

// A file found other than it was listed, just before it would be written back to the side that
// deleted it; the pair is tried again with fresh entries: "Sync entry <identity> changed after
// it was listed".
inline constexpr ErrorKind kListedChanged{"sync entry changed since listed"};

// Why a running profile stopped its own work: a root folder that is missing or unreadable (its
// deletions are never passed on), or a burst of deletions that waits for the user's word.
enum class PauseReason { kLocalFolderMissing, kServerFolderMissing, kMassDeletion };

// What a profile does with a burst of deletions large enough to pause it: ask the user first
// (the default), carry out the burst the user confirmed, or bring the deleted entries back from
// the other side, as the user chose instead.
enum class DeletionMode { kAsk, kGoOn, kRestore };

// What a pair that comes back from the deletion guard may do: nothing yet (it has not been
// there), carry its deletion out, or bring the deleted entry back.
enum class DeletionPass { kNone, kDelete, kRestore };

class Profile;

// Reconciles one pair of entries that a compare of two folders found; the program's handler
// also puts a failed pair on the retry queue.
using PairHandler = std::function<void(const std::shared_ptr<Profile>& profile,
                                       const std::shared_ptr<Syncer>& local,
                                       const std::shared_ptr<Syncer>& remote)>;

// Called once per instance when the engine pauses it, from any thread; the program stops the
// instance and decides when a new one runs. `detail` says what was found, in plain words.
using PauseHandler = std::function<void(const std::shared_ptr<Profile>& profile, PauseReason reason,
                                        const std::string& detail)>;

// The signal through which the worker hands a change's result to its submitter; the worker
// goes on only after the submitter has taken it.
using ChangeDone = std::shared_ptr<util::Rendezvous<Status>>;

class Profile : public std::enable_shared_from_this<Profile> {
 public:
  Profile();
  ~Profile();
  Profile(const Profile&) = delete;
  Profile& operator=(const Profile&) = delete;

  std::string Name;
  int Direction = kBothWays;
  int ConflictResolution = kOverwriteOlder;
  // Two versions whose modification times lie at most this far apart are in conflict.
  std::chrono::seconds ConflictDuration{0};
  // Entries whose identity matches any of these (a search, not a whole match) are left alone.
  std::vector<std::shared_ptr<const re2::RE2>> Ignore;
  std::shared_ptr<Syncer> Local;
  std::shared_ptr<Syncer> Remote;
  // Told when the engine pauses this instance; may be empty (the instance then only stops).
  PauseHandler OnPause;
  // How this instance treats the first burst of deletions it meets (set before Start).
  DeletionMode Deletions = DeletionMode::kAsk;
  // Reconciles the pairs of a folder compare; empty: Sync alone, its error dropped.
  PairHandler OnPair;
  // How many changes are carried out side by side (at least 1, which carries them out one
  // after another); set before Start.
  int Transfers = kDefaultTransfers;
  // Builds the local entry of a full local path where the program's routing and retries need
  // one; empty: the local side's own entry. Tests put a fault wrapper around the real entries
  // here.
  std::function<std::shared_ptr<Syncer>(const std::string& path)> NewLocal;

  // The local root's ID, "_" and the remote root's ID.
  std::string ID() const;

  // Creates the change queue, starts the worker and the initial reconciliation of the two
  // roots, and returns at once. Fails with "Local sync starting point not set." or
  // "Remote sync starting point not set.", and with "Sync profile <name> is already started"
  // when called a second time. The profile must be owned by a std::shared_ptr.
  Status Start();

  // Stops watching both roots and closes the queue; changes already queued are still carried
  // out. Waits neither for the worker nor for Sync calls under way. When a root's StopMonitor
  // fails, that error is returned and the queue stays open.
  Status Stop();

  // Reconciles one path: compares the two entries, submits at most two changes to the queue,
  // waits for their results and returns the outcome. Blocks while the queue is full. A change
  // submitted before Start or after Stop is refused with a kProfileStopped error.
  Status Sync(const std::shared_ptr<Syncer>& local, const std::shared_ptr<Syncer>& remote);

  // The reconciliation's own rules, open to the engine's tests.

  // Whether two versions are in conflict: `after` lies at most ConflictDuration past `before`.
  // `before` must be strictly earlier than `after`; otherwise the process ends with
  // "Invalid conflict times", since that can only be a fault of the reconciliation.
  bool isConflict(base::Time before, base::Time after) const;

  // Whether any Ignore expression is found anywhere in `id` (anchored only by its own ^ and $).
  bool ignore(const std::string& id) const;

  // The submissions: each queues one change record, waiting while the queue holds 200, and
  // returns the record's signal. The submitter must take the result from the signal, since the
  // worker waits for that. Refused with a kProfileStopped error before Start and after Stop.
  Result<ChangeDone> write(std::shared_ptr<Syncer> from, std::shared_ptr<Syncer> to);
  // (`delete` is a reserved word.)
  Result<ChangeDone> deleteEntry(std::shared_ptr<Syncer> s);
  Result<ChangeDone> rename(std::shared_ptr<Syncer> s);
  Result<ChangeDone> createDir(std::shared_ptr<Syncer> from, std::shared_ptr<Syncer> to);

  // Asks for both whole trees to be compared again a little later (a retry period or two), once
  // however often it is asked meanwhile. A change that could not be carried out for good (its
  // retries ran out, or the other side could not be reached to build its entry) is found again
  // that way once the fault has passed.
  void RequestRescan();

  // Compares both whole trees again at once, as the user's "Sync now" asks; a rescan still to
  // come after a failure is this one, so the profile stops waiting for it.
  void RescanNow();

  // RescanNow, but only when a failure has asked for a compare that has not come yet.
  void RescanNowIfAsked();

  // The engine's own parts, open to the deletion guard and the tests.

  // What both sides of this profile last agreed on.
  SyncBase& base() const;
  // Pauses this instance once: held deletions are let go and OnPause is told.
  void pause(PauseReason reason, const std::string& detail);
  // Pauses it for a root that is gone (kLocalFolderMissing or kServerFolderMissing), saying
  // "The local folder <path> is missing" or how else it was found (`how`).
  void pauseForRoot(PauseReason reason, const std::string& how = "is missing");
  // Hands each pair to reconcilePair on the reconcile pool, the profile counting as syncing
  // until every pair has been reconciled.
  void dispatch(std::vector<std::pair<std::shared_ptr<Syncer>, std::shared_ptr<Syncer>>> pairs);
  // OnPair of the pair, or Sync alone when there is no OnPair.
  void reconcilePair(const std::shared_ptr<Syncer>& local, const std::shared_ptr<Syncer>& remote);

  // How many records wait in the queue, not counting the ones the workers carry out.
  std::size_t PendingChanges() const;
  // How many records the workers carry out at this moment (transfers under way).
  std::size_t RunningChanges() const;
  // How many changes of the entry at `path` (below the roots, slash-separated) are decided and
  // not yet done.
  std::size_t changesUnderWay(const std::string& path) const;

  // The state of `item`'s target now, for the re-check just before the change acts: one look at
  // the target's folder shared by the changes of that folder when several wait or run there,
  // otherwise a look at the target alone.
  Result<EntryState> currentTarget(const changeItem& item) const;

  // Null while the profile runs; after Stop (or before Start) the kProfileStopped error that
  // refuses its work. Watching a folder for a stopped profile would register it again under its
  // identity, in the place of an instance started after it, so nothing starts watching then.
  Status stoppedError() const;

 private:
  struct State;

  Result<ChangeDone> submit(int changeType, std::shared_ptr<Syncer> from,
                            std::shared_ptr<Syncer> to);
  Result<std::shared_ptr<changeItem>> submitItem(int changeType, std::shared_ptr<Syncer> from,
                                                 std::shared_ptr<Syncer> to);
  // Submits a change and waits for its result.
  Status run(Result<ChangeDone> submitted);
  // Likewise, and notes what the result means (`note`, given the result) before the change's
  // path is free for the next change: so the records of one path are written in the order its
  // changes ran, and no earlier change's record replaces a later one's.
  Status runAndNote(Result<ChangeDone> submitted, const std::function<void(const Status&)>& note);

  // Marks an entry missing now that both sides held as deleted on its side, unless the other
  // side changed it since: then it is written back instead. Fails when the other side cannot be
  // looked at now, or when a file to be written back is no longer as it was listed.
  Status inferDeletion(const std::shared_ptr<Syncer>& local, const std::shared_ptr<Syncer>& remote,
                       const std::string& path);
  // Whether `present` (on the server when `onServer`) is still what both sides agreed on at
  // `path`; a folder only when nothing below it was added or changed since. Fails when a folder
  // cannot be listed.
  Result<bool> unchangedSince(const Syncer& present, const AgreedEntry& agreed,
                              const std::string& path, bool onServer);
  // Submits a write from `from` over `to` (on the server when `toServer`) and records the pair
  // as agreed once it has succeeded.
  Status writeAgreed(const std::shared_ptr<Syncer>& from, const std::shared_ptr<Syncer>& to,
                     const std::string& path, bool toServer);
  // The agreement on `written` once it was written over the other side (onto the server when
  // `toServer`), keeping what a later decision of `path` noted meanwhile.
  AgreedEntry agreedWritten(const Syncer& written, const std::string& path, bool toServer) const;
  // The deletion of `target` (the local or the remote entry of the pair): held in the deletion
  // guard until it gives `pass`, then submitted while the other side's entry is still gone.
  Status deleteAgreed(const std::shared_ptr<Syncer>& local, const std::shared_ptr<Syncer>& remote,
                      const std::shared_ptr<Syncer>& target, const std::string& path,
                      DeletionPass pass);
  // Submits a create-folder from `from` to `to` (on the server when `toServer`), records the
  // folder as agreed once it is made and compares the two folders.
  Status createDirAgreed(const std::shared_ptr<Syncer>& from, const std::shared_ptr<Syncer>& to,
                         const std::string& path, bool toServer);
  // Watches both folders and compares their entries pair by pair.
  Status compareFolders(const std::shared_ptr<Syncer>& local, const std::shared_ptr<Syncer>& remote,
                        const std::string& path);
  DeletionGuard& guard() const;
  // Whether the folder still has to be compared in the current round of compares (the first,
  // or a rescan's), and the note that it has been.
  bool compareDue(const std::string& folderID) const;
  void compared(const std::string& folderID);
  void rescan();

  std::unique_ptr<State> state_;
};

// How many Sync calls for the profile identity have begun and not yet returned.
int ProfileSyncCount(const std::string& profileID);

}  // namespace brinmoor::syncer
