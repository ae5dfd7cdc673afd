// Whether a Windows test program runs under Wine rather than on Windows: Wine leaves out a few
// things Windows does, and the cases that rest on them say so and skip there.
#pragma once

namespace brinmoor::testing {

// True in a Windows program that Wine runs; false on Windows and on Linux.
bool UnderWine();

// Why a case that rests on how Windows ends a removed folder's watch cannot run under Wine.
inline constexpr const char* kWineKeepsRemovedFolders =
    "Wine keeps a folder removed while a handle is open on it until the handle closes and "
    "completes no change read for it; Windows ends that read with ERROR_ACCESS_DENIED";

// Why a case that needs a change's notification queued before the call that made the change
// returns cannot run under Wine: Wine's server learns of changes from inotify, afterwards, so a
// fence may pass before them. Windows queues them during the call.
inline constexpr const char* kWineReportsChangesLate =
    "Wine queues a change's notification only after the call that made it has returned";

}  // namespace brinmoor::testing
