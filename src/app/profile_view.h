// What a profile is doing, in the one word the page shows for its row, with the reason, the
// progress, the failed items and the moved-aside copies: the honest state, put together from the
// profile store's record, the restarts (a profile that cannot start or paused itself), the
// engine's activity (what is left to do, the transfers, whether the server answers) and the
// failed items. "synchronized" only when nothing is settling, decided, queued, running, held by
// the deletion guard or waiting for a retry, and the server answered last.
//
// Threading: any thread; each call reads the registries once.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "app/json_fields.h"
#include "app/profile_store.h"

namespace brinmoor::app {

// The words of "sync".
inline constexpr const char* kSyncSynchronized = "synchronized";
inline constexpr const char* kSyncSyncing = "syncing";
inline constexpr const char* kSyncRetrying = "retrying";
inline constexpr const char* kSyncUnreachable = "unreachable";
inline constexpr const char* kSyncLocalFolderMissing = "localFolderMissing";
inline constexpr const char* kSyncServerFolderMissing = "serverFolderMissing";
inline constexpr const char* kSyncPaused = "paused";
inline constexpr const char* kSyncAwaitingConfirmation = "awaitingConfirmation";
inline constexpr const char* kSyncStarting = "starting";

// The failed items and moved-aside copies listed at most.
inline constexpr std::size_t kFailedListed = 100;

struct SyncState {
  std::string word;
  std::string reason;   // in plain words; empty when there is none
  std::string details;  // the raw cause; empty when there is none
  int filesLeft = 0;    // while syncing
};

// The word, reason and details of a stored record.
SyncState SyncStateOf(const profileStore& record);

// The status object of the record for the profile endpoints: "status", "count", "state",
// "detail", "nextTry" and then "sync", "reason", "details", "lastInStep", "progress",
// "failed", "failedCount" and "conflicts".
json::Json ProfileStateJson(const profileStore& record);

// The state of every profile at once, for the notification area: how many profiles sync, and
// the reasons of those that cannot.
struct OverallState {
  int syncing = 0;                    // profiles syncing or starting
  int filesLeft = 0;                  // summed over them
  std::vector<std::string> problems;  // "<name>: <reason>" of each profile that needs a look
  std::size_t conflicts = 0;          // moved-aside copies of this run, all profiles
};
OverallState Overall(const std::vector<profileStore>& records);

}  // namespace brinmoor::app
