// Sync: what one reported change means on the other side. The first matching rule wins.
#include <re2/re2.h>

#include "platform/process_exit.h"
#include "syncer/profile.h"
#include "syncer/sync_count.h"

namespace brinmoor::syncer {

Status Profile::Sync(const std::shared_ptr<Syncer>& local, const std::shared_ptr<Syncer>& remote) {
  // The profile counts as syncing while any call is deciding, queued or running.
  SyncCountGuard counted(ID());

  if (!local->Exists() && !remote->Exists()) return Status();
  if (ignore(local->ID()) || ignore(remote->ID())) return Status();

  // A folder meets a file: the file is moved aside whatever the direction, so that no content
  // is lost, and the folder is made in its place.
  if (local->IsDir() && remote->Exists() && !remote->IsDir()) {
    if (Status renamed = run(rename(remote)); !renamed.ok()) return renamed;
    return run(createDir(local, remote));
  }
  if (remote->IsDir() && local->Exists() && !local->IsDir()) {
    if (Status renamed = run(rename(local)); !renamed.ok()) return renamed;
    return run(createDir(remote, local));
  }

  if (!local->Exists()) {
    if (local->Deleted()) {
      if (Direction == kToLocalOnly) return Status();
      return run(deleteEntry(remote));
    }
    if (Direction == kToRemoteOnly) return Status();
    return remote->IsDir() ? run(createDir(remote, local)) : run(write(remote, local));
  }
  if (!remote->Exists()) {
    if (remote->Deleted()) {
      if (Direction == kToRemoteOnly) return Status();
      return run(deleteEntry(local));
    }
    if (Direction == kToLocalOnly) return Status();
    return local->IsDir() ? run(createDir(local, remote)) : run(write(local, remote));
  }

  if (local->IsDir() && remote->IsDir()) {
    if (Status stopped = stoppedError(); !stopped.ok()) return stopped;
    std::shared_ptr<Profile> self = shared_from_this();
    if (Status watched = local->StartMonitor(self); !watched.ok()) return watched;
    return remote->StartMonitor(self);
  }

  // Both are files. Equal times mean the same version, whatever the sizes say.
  const util::Time remoteTime = remote->Modified();
  const util::Time localTime = local->Modified();
  if (localTime == remoteTime) return Status();
  std::shared_ptr<Syncer> older;
  std::shared_ptr<Syncer> newer;
  util::Time olderTime;
  util::Time newerTime;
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
    return run(rename(older));
  }
  return run(write(newer, older));
}

bool Profile::isConflict(util::Time before, util::Time after) const {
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
