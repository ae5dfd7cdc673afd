// The local change monitor: tells the sync engine when something changes in a local folder that
// a running profile watches. One notifier serves the process; one event task reads its events
// and never waits on anything else. Each change reaches the change handler once for every
// profile registered for the folder that holds the changed path, with a fresh local entry,
// marked deleted when the path was removed or moved away by a rename.
//
// A change of an existing path is handed over once the file has settled (no change of size or
// time for a settling period, util::SettlePeriod(); an entry untouched for that long already is
// handed over at once); repeats that come meanwhile are absorbed, and a change that comes while
// its path is with the handler is handled once more afterwards. A removal goes through at once.
// The handler runs on jobs of the reconcile pool (util::Executor::Reconciles), one path's changes
// one at a time and in order, never on the event task. The program's own disk operations (local
// entry) are not reported back.
//
// Watching is per folder: File::StartMonitor registers a folder for a profile and reports its
// entries; File::StopMonitor ends the profile's watches on a folder and every folder below it.
//
// Threading: StartWatcher once at start, before any profile starts; StopWatcher once on the way
// out of the process. Both may be called from any thread.
#pragma once

#include "base/status.h"
#include "syncer/syncer.h"

namespace brinmoor::local {

// Stores the handler, creates the notifier and starts the event task. Fails with the
// notifier's error (no event task is started then), or when the monitor runs already.
Status StartWatcher(syncer::ChangeHandler handler);

// Closes the notifier when at least one folder is registered; otherwise does nothing.
Status StopWatcher();

}  // namespace brinmoor::local
