// The remote change poller. The server does not announce changes, so every watched server
// folder is listed at a fixed interval and its listing compared with the one stored at the
// previous pass (listing_store.h); the entries found new, changed or gone are handed to the
// change handler together with each profile that watches the folder (watch_table.h).
//
// Timed passes go server by server: each server whose folders are watched has a lane, a thread
// of its own that compares that server's folders when the poller's thread (woken by its timer
// or by ResumeWatcher) asks it to, a few reconcile-pool jobs (util::Executor::Reconciles) at
// most helping it. A server that stalls or drips its answers holds up only its own lane; the
// others keep their pace, and the stalled one is asked again at the first timed pass after its
// run ended. The poller's thread never waits for a lane, and the next timed pass counts from
// the moment the lanes were asked. StartWatcher and PassNow compare every folder in the
// caller's task instead, after the runs under way, and return when all are done. No two runs
// compare the same folder at once: a folder is on one server. The pool never holds a pass
// up: a job that has not begun is not waited for. The timer only wakes the poller's thread; no
// pass runs as a timer callback.
//
// Threading: every function may be called from any thread. No lock of the poller is held while
// the handler runs or a request is made.
#pragma once

#include <memory>
#include <vector>

#include "base/status.h"
#include "remote/remote_entry.h"
#include "syncer/profile.h"
#include "syncer/syncer.h"
#include "util/periods.h"

namespace brinmoor::remote {

// Installs the handler and the pause between passes, and runs a first pass at once in the
// caller's task. Calling it again replaces both.
Status StartWatcher(syncer::ChangeHandler handler, util::Duration interval);

// Stops the pending timer; a pass under way runs to its end and schedules nothing.
void PauseWatcher();

// Asks the poller's thread for a pass at once (after the one under way, if any), which then
// schedules the next; the caller does not wait for it.
void ResumeWatcher();

// The same as PauseWatcher; called on the way out of the process.
void StopWatcher();

// Package-internal: the watch operations of remote entries and the comparison they share.

// Runs a pass in the caller's task, after the one under way if any, which then schedules the
// next.
void PassNow();

// Starts watching the folder for the profile: compares it with its stored listing, reports the
// changes to the handler on jobs of the profile's share of the reconcile pool (not waited for) and
// adds the profile to the watch table. A folder watched for the profile already is left alone.
// Fails with "Can't start monitoring a non-directory" for a file or a missing entry.
Status startMonitor(const File& folder, const std::shared_ptr<syncer::Profile>& profile);

// Starts watching the folder for the profile without reporting anything, and returns its
// entries as listed now; that listing becomes the folder's stored one, so the next pass reports
// only what changes after it. Nothing is listed when the folder is watched for the profile
// already (or being started by another task).
Result<syncer::Listing> watchAndList(const File& folder,
                                     const std::shared_ptr<syncer::Profile>& profile);

// Stops watching the folder and every folder below it for the profile, or with a null profile
// for every profile, and deletes the stored listings of the folders nobody watches any more.
// Goes by the watch table alone, so it never fails.
Status stopMonitor(const File& folder, const syncer::Profile* profile);

// The folder's changes since its stored listing, which is then replaced by the fresh one:
// changed and gone entries in stored order, then new ones in the server's order. Entries in the
// ignore set are not reported. A folder that does not exist, or a file, has none.
Result<std::vector<std::shared_ptr<File>>> differences(const File& folder);

// The same for a folder listed already (`listed`, its entries in the server's order).
Result<std::vector<std::shared_ptr<File>>> compareListing(
    const File& folder, const std::vector<std::shared_ptr<File>>& listed);

}  // namespace brinmoor::remote
