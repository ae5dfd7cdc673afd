// changeItem: one decided change waiting in a profile's change queue, and how the worker carries
// it out. The record is made by one of the profile's submissions, carried out once by the
// profile's worker, and its result handed back to the submitter through `done`.
//
// A record is touched by its submitter until it is queued and by the worker after that, never
// by both at once.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "syncer/profile.h"
#include "syncer/syncer.h"

namespace brinmoor::syncer {

// A write's source differs, once opened, from the snapshot the change was decided on.
inline constexpr ErrorKind kSourceChanged{"sync source changed"};

struct changeItem {
  int changeType = kWriteChange;
  // The source entry; empty for a delete and for a rename.
  std::shared_ptr<Syncer> from;
  // The entry the change acts upon.
  std::shared_ptr<Syncer> to;
  std::shared_ptr<Profile> profile;
  ChangeDone done;
  // Set at submission: the path the change acts on within the profile, slash-separated ("" for
  // a root), which orders it among the others (change_queue.h); the identity of the target's
  // folder where its side looks at whole folders (Syncer::FolderID); when it was decided.
  std::string scope;
  std::string folder;
  std::chrono::steady_clock::time_point decided;
  // The folder a create-folder change made, set before its result is handed over.
  std::shared_ptr<Syncer> made;
  // A write whose target stopped short of its last steps (Syncer::Stage), which the worker
  // carries out before the result is handed over (change_worker.h).
  std::unique_ptr<StagedWrite> staged;

  // The bytes a write moves; 0 for any other change.
  std::int64_t bytes() const { return changeType == kWriteChange && from ? from->Size() : 0; }

  // Carries the change out, a write perhaps up to its last steps only (`staged`). A record of
  // an unknown type does nothing and fails.
  Status runChange();

  // Hands the result over to the submitter through `done`.
  void report(Status result);

 private:
  Status write();
  Status createDir();
  // Tells the profile's activity that `to` was moved aside at about `at`.
  void noteMovedAside(base::Time at);
};

}  // namespace brinmoor::syncer
