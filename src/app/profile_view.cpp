/*
 * Boils what is known of a stored profile down to one sync word with a reason, and writes it with
 * the progress, failures and conflicts as JSON. stateOf decides the word from four inputs: the
 * record, its restart state, the engine's activity and the number of failed items. SyncStateOf and
 * ProfileStateJson gather those inputs and pass them in, and Overall folds SyncStateOf over a list
 * of records. Nothing is kept between calls, and the inputs are read one after another, so they
 * can be moments apart.
 */
#include "app/profile_view.h"

#include "app/failed_items.h"
#include "app/plain_errors.h"
#include "app/restarts.h"
#include "brinmoorclient/fault.h"
#include "syncer/activity.h"
#include "base/time_text.h"

namespace brinmoor::app {
namespace {

std::string serverAddress(const profileStore& record) {
  return record.Client && record.Client->URL ? *record.Client->URL : std::string();
}

std::string items(std::size_t n) {
  return std::to_string(n) + (n == 1 ? " item" : " items");
}

// The first match wins, so the order of the checks is the rule: being switched off hides any
// error, a failed start comes before the engine's activity, and "synchronized" is what remains
// when no other check applied.
SyncState stateOf(const profileStore& record, const ProfileState& state,
                  const syncer::ActivityView& activity, std::size_t failedCount) {
  if (!record.Active) return SyncState{kSyncPaused, "", "", 0};
  if (state.word == kStateLocalFolderMissing) {
    return SyncState{kSyncLocalFolderMissing, state.detail, "", 0};
  }
  if (state.word == kStateServerFolderMissing) {
    return SyncState{kSyncServerFolderMissing, state.detail, "", 0};
  }
  if (state.word == kStateAwaitingConfirmation) {
    return SyncState{kSyncAwaitingConfirmation, state.detail, "", 0};
  }
  if (state.word == kStateRetrying) {
    // A start that failed: a server that cannot be reached says so, anything else waits.
    const Status& cause = RawCause(state.error);
    PlainError plain = Explain(cause, serverAddress(record));
    const bool unreachable = brinmoorclient::IsUnreachable(brinmoorclient::FaultOf(cause));
    // The fault in the cause picks the word, while Explain supplies the texts; without details
    // from it, the restart's own detail is shown.
    return SyncState{unreachable ? kSyncUnreachable : kSyncRetrying, plain.message,
                     plain.details.empty() ? state.detail : plain.details, 0};
  }
  // Only the starting word can differ here, since State gives the inactive word just to records
  // that are not Active.
  if (state.word != kStateRunning) return SyncState{kSyncStarting, "", "", 0};
  // Tested before Busy, so queued work behind a server that does not answer reads as unreachable,
  // not as syncing.
  if (!activity.serverError.ok()) {
    PlainError plain = Explain(activity.serverError, serverAddress(record));
    return SyncState{kSyncUnreachable, plain.message, plain.details, activity.FilesLeft()};
  }
  if (activity.Busy()) return SyncState{kSyncSyncing, "", "", activity.FilesLeft()};
  // With 3 failed items the reason is "3 items failed and will be tried again"; with none, but a
  // retry pending, it is the general sentence.
  if (failedCount > 0 || activity.of(syncer::Work::kRetrying) > 0) {
    std::string reason = failedCount > 0 ? items(failedCount) + " failed and will be tried again"
                                         : "A change failed; both folders are compared again soon";
    return SyncState{kSyncRetrying, reason, "", 0};
  }
  return SyncState{kSyncSynchronized, "", "", 0};
}

}  // namespace

SyncState SyncStateOf(const profileStore& record) {
  return stateOf(record, Restarts::Program().State(record),
                 syncer::Activity::Program().View(record.ID),
                 FailedItems::Program().Count(record.ID));
}

json::Json ProfileStateJson(const profileStore& record) {
  // This word follows the count and Active alone, so an active record with count 0 says
  // "Synchronized" here even while "sync" reports a missing folder.
  profileStore::SyncStatus status = record.status();
  ProfileState state = Restarts::Program().State(record);
  syncer::ActivityView activity = syncer::Activity::Program().View(record.ID);
  FailedItems& failedItems = FailedItems::Program();
  const std::size_t failedCount = failedItems.Count(record.ID);
  SyncState sync = stateOf(record, state, activity, failedCount);

  json::Json data = json::Json::object();
  data["status"] = status.word;
  data["count"] = status.count;
  data["state"] = state.word;
  data["detail"] = state.detail;
  // Optional keys are left out when there is no value, not written as null.
  if (state.nextTry) data["nextTry"] = platform::FormatRfc3339Local(*state.nextTry);
  data["sync"] = sync.word;
  if (!sync.reason.empty()) data["reason"] = sync.reason;
  if (!sync.details.empty()) data["details"] = sync.details;
  if (activity.lastInStep) data["lastInStep"] = platform::FormatRfc3339Local(*activity.lastInStep);
  if (sync.word == kSyncSyncing) {
    json::Json progress = json::Json::object();
    progress["filesLeft"] = sync.filesLeft;
    progress["bytesLeft"] = activity.bytesLeft;
    progress["currentFile"] = activity.currentFile;
    progress["bytesPerSecond"] = activity.bytesPerSecond;
    // Guards the division; 1000 bytes left at 400 per second gives 2.5 seconds.
    if (activity.bytesPerSecond > 0 && activity.bytesLeft > 0) {
      progress["secondsLeft"] = static_cast<double>(activity.bytesLeft) / activity.bytesPerSecond;
    }
    data["progress"] = std::move(progress);
  }
  json::Json failed = json::Json::array();
  // The list is capped but failedCount is not: 250 failures give 100 entries and a count of 250.
  for (const FailedItem& item : failedItems.List(record.ID, kFailedListed)) {
    json::Json entry = json::Json::object();
    entry["path"] = item.path;
    entry["reason"] = item.reason;
    entry["time"] = platform::FormatRfc3339Local(item.time);
    if (item.nextTry) entry["nextTry"] = platform::FormatRfc3339Local(*item.nextTry);
    failed.push_back(std::move(entry));
  }
  data["failed"] = std::move(failed);
  data["failedCount"] = failedCount;
  json::Json conflicts = json::Json::array();
  for (const syncer::MovedAside& copy : activity.movedAside) {
    json::Json entry = json::Json::object();
    entry["path"] = copy.path;
    entry["movedTo"] = copy.movedTo;
    entry["time"] = platform::FormatRfc3339Local(copy.time);
    entry["side"] = copy.remote ? "remote" : "local";
    conflicts.push_back(std::move(entry));
  }
  data["conflicts"] = std::move(conflicts);
  return data;
}

OverallState Overall(const std::vector<profileStore>& records) {
  OverallState overall;
  for (const profileStore& record : records) {
    SyncState state = SyncStateOf(record);
    // A starting profile counts as syncing but adds 0 files; paused and synchronized ones touch
    // neither the sum nor the problems.
    if (state.word == kSyncSyncing || state.word == kSyncStarting) {
      ++overall.syncing;
      overall.filesLeft += state.filesLeft;
    } else if (state.word != kSyncSynchronized && state.word != kSyncPaused) {
      overall.problems.push_back(record.Name + ": " +
                                 (state.reason.empty() ? state.word : state.reason));
    }
    // Outside the branches above, so copies of paused profiles count too.
    overall.conflicts += syncer::Activity::Program().View(record.ID).movedAside.size();
  }
  return overall;
}

}  // namespace brinmoor::app
