// Sync: what one reported change means on the other side. The first matching rule wins.
//
// What both sides last agreed on (sync_base.h) tells a deletion from a creation: an entry missing
// on one side that both sides held is deleted there, whether or not a monitor saw it go (the
// program may have been stopped, or the report may still be on its way). An entry that the other
// side changed since the two last agreed is never deleted because of that: it is written back.
// Every deletion waits in the deletion guard until the burst it belongs to has been judged.
#include <re2/re2.h>

#include "base/path_text.h"
#include "log/activity_log.h"
#include "platform/file_path.h"
#include "platform/process_exit.h"
#include "syncer/activity.h"
#include "syncer/change_item.h"
#include "syncer/deletion_guard.h"
#include "syncer/profile.h"
#include "syncer/sync_base.h"
#include "syncer/sync_count.h"

namespace brinmoor::syncer {

namespace {

AgreedEntry agreedFile(const Syncer& entry) {
  return AgreedEntry{false, entry.Size(), entry.Modified()};
}

const AgreedEntry kAgreedFolder{true, 0, {}};

// Whether `present` is what the program was putting on its side and had not confirmed: on the
// server, a file of exactly a version that was being uploaded, or a folder that was being made
// there; in the local folder, a file of exactly the server's version that was being downloaded
// into its name, or a folder that was being made from the server's.
bool arrived(const Syncer& present, const AgreedEntry& agreed, bool onServer) {
  if (present.IsDir() != agreed.isDir) return false;
  if (present.IsDir()) return (onServer ? agreed.sending : agreed.receiving).Noted();
  if (!onServer) return agreed.receiving.Is(present.Size(), present.Modified());
  return agreed.sending.Is(present.Size(), present.Modified()) ||
         agreed.sent.Is(present.Size(), present.Modified());
}

// What a folder notes while it is being made on one side: it has no size and no time.
const NotedVersion kFolderOnItsWay{0, {}};

bool isFolderNow(const Syncer& entry) {
  Result<EntryState> now = entry.Current();
  return now && now->exists && now->isDir;
}

// Whether the entry is still what the pair was built with. A pair may wait its turn for a while
// after its folder was listed, and a change of the path may have been decided, made and agreed on
// since; what the listing says must then not replace the newer record. Fails when the side cannot
// be looked at.
Result<bool> asListed(const Syncer& entry) {
  Result<EntryState> now = entry.Current();
  if (!now) return now.status();
  if (now->exists != entry.Exists()) return false;
  if (!now->exists) return true;
  if (now->isDir != entry.IsDir()) return false;
  return now->isDir || (now->size == entry.Size() && now->modified == entry.Modified());
}

// asListed for the local entry, where a side that cannot be looked at counts as changed.
bool stillAsListed(const Syncer& local) {
  Result<bool> same = asListed(local);
  return same && *same;
}

std::string childPath(const std::string& folder, const std::string& name) {
  return base::JoinPath({"/", folder, name}, '/');
}

}  // namespace

Status Profile::Sync(const std::shared_ptr<Syncer>& local, const std::shared_ptr<Syncer>& remote) {
  // The profile counts as syncing while any call is deciding, queued or running.
  SyncCountGuard counted(ID());
  WorkToken deciding(ID(), Work::kDeciding);

  const bool roots = Local && Remote && local->ID() == Local->ID() && remote->ID() == Remote->ID();
  if (roots && !(local->Exists() && remote->Exists() && local->IsDir() && remote->IsDir())) {
    // A root that is gone is an unmounted disk or a moved folder far more often than a wish to
    // empty the other side; the profile waits until it is back.
    const bool localGone = !local->Exists() || !local->IsDir();
    pauseForRoot(localGone ? PauseReason::kLocalFolderMissing : PauseReason::kServerFolderMissing);
    return Status::Error(kProfileStopped,
                         "Sync profile " + Name + " is paused: a folder is missing");
  }
  // Below the roots, the path that both sides share: slash-separated, beginning with "/".
  const std::string path = roots ? std::string() : platform::ToSlash(local->Path(*this));

  if (!local->Exists() && !remote->Exists()) {
    // A file's version on its way may still arrive (an upload or download under way, or one
    // whose answer was lost): its note stays, so that the copy it leaves counts as the
    // program's own and the deletion made meanwhile goes on to it, instead of its coming back as
    // new. A folder's note goes: a folder has no version that tells the program's from one a
    // user makes later under the same name, and the call that makes it notes its agreement
    // itself once it answers. Only while that call is still under way does it stay, as it may
    // make the folder and then lose its answer.
    std::optional<AgreedEntry> noted = roots ? std::nullopt : base().Get(path);
    const bool underWay = !roots && changesUnderWay(path) > 0;
    const bool onItsWay = noted && (noted->sending.Noted() || noted->receiving.Noted()) &&
                          (!noted->isDir || underWay);
    if (noted && !onItsWay && !underWay && stillAsListed(*local)) (void)base().Forget(path);
    // The change under way may still leave a copy on one side: a download whose source was
    // deleted on the server while it was read, which nothing reports once it has its name. The
    // pair is looked at again, after the change.
    if (underWay) {
      return Status::Error(
          kChangeUnderWay,
          "A change of " + path + " is under way; the path is looked at again after it");
    }
    return Status();
  }
  if (ignore(local->ID()) || ignore(remote->ID())) return Status();

  // A folder meets a file: the file is moved aside whatever the direction, so that no content
  // is lost, and the folder is made in its place.
  if (local->IsDir() && remote->Exists() && !remote->IsDir()) {
    if (Status renamed = run(rename(remote)); !renamed.ok()) return renamed;
    return createDirAgreed(local, remote, path, true);
  }
  if (remote->IsDir() && local->Exists() && !local->IsDir()) {
    if (Status renamed = run(rename(local)); !renamed.ok()) return renamed;
    return createDirAgreed(remote, local, path, false);
  }

  const DeletionGuard::Pass pass = roots ? DeletionGuard::Pass::kNone : guard().take(local->ID());
  if (pass == DeletionGuard::Pass::kRestore) {
    // The user chose to bring back what a burst deleted: the side that lost it gets it again.
    local->SetDeleted(false);
    remote->SetDeleted(false);
  } else if (!roots) {
    if (Status inferred = inferDeletion(local, remote, path); !inferred.ok()) return inferred;
  }

  if (!local->Exists()) {
    if (local->Deleted()) {
      if (Direction == kToLocalOnly) return Status();
      return deleteAgreed(local, remote, remote, path, pass);
    }
    if (Direction == kToRemoteOnly) return Status();
    if (!remote->IsDir()) return writeAgreed(remote, local, path, false);
    return createDirAgreed(remote, local, path, false);
  }
  if (!remote->Exists()) {
    if (remote->Deleted()) {
      if (Direction == kToRemoteOnly) return Status();
      return deleteAgreed(local, remote, local, path, pass);
    }
    if (Direction == kToLocalOnly) return Status();
    if (!local->IsDir()) return writeAgreed(local, remote, path, true);
    return createDirAgreed(local, remote, path, true);
  }

  if (local->IsDir() && remote->IsDir()) {
    if (!roots) (void)base().Agree(path, kAgreedFolder);
    return compareFolders(local, remote, path);
  }

  // Both are files. Equal times mean the same version, whatever the sizes say.
  const base::Time remoteTime = remote->Modified();
  const base::Time localTime = local->Modified();
  if (localTime == remoteTime) {
    // A change of the path decided since the listing notes its own agreement once it is done,
    // and one done already has left the local file other than listed.
    if (base().Get(path) != agreedFile(*local) && changesUnderWay(path) == 0 &&
        stillAsListed(*local)) {
      (void)base().Agree(path, agreedFile(*local));
    }
    return Status();
  }
  std::shared_ptr<Syncer> older;
  std::shared_ptr<Syncer> newer;
  base::Time olderTime;
  base::Time newerTime;
  if (localTime < remoteTime) {
    if (Direction == kToRemoteOnly) return Status();
    older = local;
    newer = remote;
    olderTime = localTime;
    newerTime = remoteTime;
  } else {
    if (Direction == kToLocalOnly) return Status();
    older = remote;
    newer = local;
    olderTime = remoteTime;
    newerTime = localTime;
  }
  // The times already read are used again: an entry refreshed meanwhile by another task must
  // not turn the ordering around between the two looks.
  if (isConflict(olderTime, newerTime) && ConflictResolution == kRenameOlder) {
    if (Status renamed = run(rename(older)); !renamed.ok()) return renamed;
    // The older version keeps its content under a stamped name, which the side's monitor
    // reports as a new file. The name it freed is filled at once with the newer version, so
    // both versions end up on both sides. This is a write into a name the rename itself freed,
    // not a second look at the pair: a look would find the older side empty, and where the
    // newer file is the version both sides last agreed on, would take that for a deletion and
    // delete the only copy of the newer version.
  }
  return writeAgreed(newer, older, path, older == remote);
}

Status Profile::writeAgreed(const std::shared_ptr<Syncer>& from, const std::shared_ptr<Syncer>& to,
                            const std::string& path, bool toServer) {
  if (toServer) {
    // A server file is replaced by a delete and an upload, and the answer of an upload that
    // reached the server can still be lost. What is sent is noted first: should the program end
    // on the way, the next start takes the server's copy for agreed exactly when it is this
    // version, and a server without the file for one that never got it (not for a deletion
    // there, which would delete the only copy left).
    AgreedEntry sending = base().Get(path).value_or(AgreedEntry{false, 0, {}, true});
    // A version sent before and never confirmed may have reached the server all the same.
    if (sending.sending.Noted() && !sending.sending.Is(from->Size(), from->Modified())) {
      sending.sent = sending.sending;
    }
    sending.sending = NotedVersion{from->Size(), from->Modified()};
    base().Note(path, sending);
  } else {
    // Likewise a download: should the program end after the file took its name but before the
    // agreement is noted, the next start takes a local file of exactly this version for what
    // the server had, so its deletion there since is passed on instead of sending it back.
    AgreedEntry receiving = base().Get(path).value_or(AgreedEntry{false, 0, {}, true});
    receiving.receiving = NotedVersion{from->Size(), from->Modified()};
    base().Note(path, receiving);
  }
  return runAndNote(write(from, to), [&](const Status& written) {
    if (written.ok()) (void)base().Agree(path, agreedWritten(*from, path, toServer));
  });
}

AgreedEntry Profile::agreedWritten(const Syncer& written, const std::string& path,
                                   bool toServer) const {
  AgreedEntry agreed = agreedFile(written);
  // A later decision of the path may have noted its own version on its way while this write
  // ran; its change waits behind this one (the only one under way otherwise). That note stays,
  // so that what the later change leaves still counts as the program's own should the program
  // end before it is agreed on. This write's own note is settled.
  if (changesUnderWay(path) < 2) return agreed;
  std::optional<AgreedEntry> now = base().Get(path);
  if (!now) return agreed;
  const NotedVersion own{written.Size(), written.Modified()};
  if (!toServer || now->sending != own) agreed.sending = now->sending;
  if (!toServer || now->sent != own) agreed.sent = now->sent;
  if (toServer || now->receiving != own) agreed.receiving = now->receiving;
  return agreed;
}

Status Profile::createDirAgreed(const std::shared_ptr<Syncer>& from,
                                const std::shared_ptr<Syncer>& to, const std::string& path,
                                bool toServer) {
  // Noted first, as a file on its way is: a folder made whose answer was lost (or whose look
  // afterwards failed) is then the program's own at the next compare, and its deletion on the
  // other side since goes on to it instead of its coming back as new.
  if (std::optional<AgreedEntry> agreed = base().Get(path);
      !agreed || !agreed->isDir || agreed->pending) {
    AgreedEntry onItsWay{.isDir = true, .pending = true};
    (toServer ? onItsWay.sending : onItsWay.receiving) = kFolderOnItsWay;
    base().Note(path, onItsWay);
  }
  Result<std::shared_ptr<changeItem>> item = submitItem(kCreateDirChange, from, to);
  Result<ChangeDone> submitted = item ? Result<ChangeDone>((*item)->done) : item.status();
  Status made = runAndNote(std::move(submitted), [&](const Status& result) {
    // The folder may stand although the change failed after making it (the profile stopped
    // meanwhile): a folder both sides hold is agreed all the same, so its deletion on one side
    // later is passed on instead of bringing it back.
    if (result.ok() || isFolderNow(*to)) (void)base().Agree(path, kAgreedFolder);
  });
  if (!made.ok()) return made;
  // The two folders are compared as any pair of folders is: each is watched and listed once,
  // so what the new folder's counterpart holds is not looked up again entry by entry.
  const std::shared_ptr<Syncer>& folder = (*item)->made;
  return toServer ? compareFolders(from, folder, path) : compareFolders(folder, from, path);
}

Status Profile::inferDeletion(const std::shared_ptr<Syncer>& local,
                              const std::shared_ptr<Syncer>& remote, const std::string& path) {
  if (local->Exists() == remote->Exists()) return Status();
  const std::shared_ptr<Syncer>& gone = local->Exists() ? remote : local;
  const std::shared_ptr<Syncer>& present = local->Exists() ? local : remote;
  std::optional<AgreedEntry> agreed = base().Get(path);
  // Never held by both sides: new on the present side, unless a monitor saw it go. A local
  // entry that the program was putting there from the server did reach it.
  if (!agreed || (agreed->pending && present != remote && !arrived(*present, *agreed, false))) {
    return Status();
  }
  // A server without the file while a version of it was being sent is the program's own
  // replacement cut short after its delete, not a deletion there: the file is sent again.
  if (present == local && agreed->sending.Noted()) return Status();
  Result<bool> unchanged = unchangedSince(*present, *agreed, path, present == remote);
  // A side that cannot be looked at now says nothing either way: the pair is tried again.
  if (!unchanged) return unchanged.status();
  if (*unchanged) {
    gone->SetDeleted(true);
    return Status();
  }
  gone->SetDeleted(false);
  // An entry that never stood on both sides was not deleted on the other side: it is new here.
  if (agreed->pending) return Status();
  // The file may have been listed before a change of the program's own reached it and was agreed
  // on (a pair that waited its turn, or an answer held up on the way): judged by that listing,
  // the program's own version looks like a change made here, and writing it back would undo the
  // deletion. The record was read before this look, so a look that finds the file as listed
  // finds it changed since that record.
  if (!present->IsDir()) {
    Result<bool> same = asListed(*present);
    if (!same) return same.status();
    if (!*same) {
      return Status::Error(kListedChanged,
                           "Sync entry " + present->ID() + " changed after it was listed");
    }
  }
  log::New("Kept " + present->ID() +
               ": it was deleted on the other side, but changed here after the two sides last "
               "agreed, so it is written back",
           present == local ? log::kLocal : log::kRemote, Name);
  return Status();
}

Result<bool> Profile::unchangedSince(const Syncer& present, const AgreedEntry& agreed,
                                     const std::string& path, bool onServer) {
  if (present.IsDir() != agreed.isDir) return false;
  if (!present.IsDir()) {
    if (!agreed.pending && present.Modified() == agreed.modified && present.Size() == agreed.size) {
      return true;
    }
    // What was being sent counts on the server only: there it shows that the upload arrived;
    // what was being received counts in the local folder only, for the download.
    return arrived(present, agreed, onServer);
  }
  // A folder never made on both sides counts as held only on the side it was being made on.
  if (agreed.pending && !arrived(present, agreed, onServer)) return false;
  // A folder is unchanged when everything in it is: deleting it must not take a file that was
  // added or edited since with it.
  // The record is read before the listing: an entry deleted in between (by a deletion of the
  // same burst) is then recorded and gone, never listed and unrecorded, which would look new.
  const std::map<std::string, AgreedEntry> recorded = base().Folder(path);
  Result<std::vector<std::shared_ptr<Syncer>>> entries = present.List();
  if (!entries) return entries.status();
  for (const std::shared_ptr<Syncer>& entry : *entries) {
    if (ignore(entry->ID())) continue;
    auto found = recorded.find(entry->Name());
    // A folder made but never recorded (its watch failed after it was made) is judged by what
    // is recorded below it; any other entry the record does not hold is new.
    if (found == recorded.end() && !entry->IsDir()) return false;
    Result<bool> same =
        unchangedSince(*entry, found == recorded.end() ? kAgreedFolder : found->second,
                       childPath(path, entry->Name()), onServer);
    if (!same || !*same) return same;
  }
  return true;
}

Status Profile::deleteAgreed(const std::shared_ptr<Syncer>& local,
                             const std::shared_ptr<Syncer>& remote,
                             const std::shared_ptr<Syncer>& target, const std::string& path,
                             DeletionPass pass) {
  const std::shared_ptr<Syncer>& gone = target == remote ? local : remote;
  if (pass != DeletionGuard::Pass::kDelete) {
    guard().hold(shared_from_this(), local, remote, target->IsDir() ? base().FilesBelow(path) : 1,
                 target == remote);
    return Status();
  }
  // The decision may rest on a look at the other side taken before a change of the program's
  // own reached it (an upload that finished meanwhile): the deletion goes ahead only while the
  // entry is still gone there.
  Result<EntryState> now = gone->Current();
  if (!now) return now.status();
  if (now->exists) return Status();
  return runAndNote(deleteEntry(target), [&](const Status& deleted) {
    if (deleted.ok()) (void)base().Forget(path);
  });
}

Status Profile::compareFolders(const std::shared_ptr<Syncer>& local,
                               const std::shared_ptr<Syncer>& remote, const std::string& path) {
  if (Status stopped = stoppedError(); !stopped.ok()) return stopped;
  std::shared_ptr<Profile> self = shared_from_this();
  Result<Listing> here = local->WatchAndList(self);
  if (!here && here.status().Is(kNotListed)) {
    // A side that cannot list: its monitor reports the folder's entries instead.
    if (Status watched = local->StartMonitor(self); !watched.ok()) return watched;
    return remote->StartMonitor(self);
  }
  if (!here) return here.status();
  Result<Listing> there = remote->WatchAndList(self);
  if (!there) return there.status();
  // Folders watched already are compared again only in a rescan's round.
  if (!compareDue(local->ID()) && !here->fresh && !there->fresh) return Status();
  // Read before the sides watched already are listed, so an entry deleted and forgotten
  // meanwhile (a rescan meets the deletions of a burst) is not listed on one side without its
  // record, which would bring it back from the other. A side watched just now has nothing of
  // this profile going on in it yet.
  const std::map<std::string, AgreedEntry> recorded = base().Folder(path.empty() ? "/" : path);
  // One side was watched already (a rescan, or an earlier compare that failed half-way): it is
  // listed afresh.
  auto listAgain = [](const Syncer& side, Listing& listing) -> Status {
    if (listing.fresh) return Status();
    Result<std::vector<std::shared_ptr<Syncer>>> listed = side.ListToCompare();
    if (!listed) return listed.status();
    listing.entries = std::move(*listed);
    return Status();
  };
  if (Status listed = listAgain(*local, *here); !listed.ok()) return listed;
  if (Status listed = listAgain(*remote, *there); !listed.ok()) return listed;

  // Every name that either side holds or that both held when they last agreed, once.
  std::map<std::string, std::pair<std::shared_ptr<Syncer>, std::shared_ptr<Syncer>>> names;
  for (std::shared_ptr<Syncer>& entry : here->entries)
    names[entry->Name()].first = std::move(entry);
  for (std::shared_ptr<Syncer>& entry : there->entries) {
    names[entry->Name()].second = std::move(entry);
  }
  for (const auto& [name, agreed] : recorded) names[name];

  std::vector<std::pair<std::shared_ptr<Syncer>, std::shared_ptr<Syncer>>> pairs;
  pairs.reserve(names.size());
  for (auto& [name, pair] : names) {
    if (!pair.first) pair.first = local->Absent(name);
    if (!pair.second) pair.second = remote->Absent(name);
    if (!pair.first || !pair.second) continue;
    pairs.push_back(std::move(pair));
  }
  dispatch(std::move(pairs));
  compared(local->ID());
  return Status();
}

bool Profile::isConflict(base::Time before, base::Time after) const {
  if (!(before < after)) platform::EndProcess(2, "Invalid conflict times");
  return after - before <= ConflictDuration;
}

bool Profile::ignore(const std::string& id) const {
  for (const std::shared_ptr<const re2::RE2>& expression : Ignore) {
    if (expression && RE2::PartialMatch(id, *expression)) return true;
  }
  return false;
}

}  // namespace brinmoor::syncer
