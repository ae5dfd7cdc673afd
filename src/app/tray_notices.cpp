/*
 * Turns the overall state into one status line and, now and then, a notification. Each call to
 * Next compares the state with what the call before it saw, queues what is new in waiting_, and
 * empties that queue into a single notice once the gap has passed.
 */
#include "app/tray_notices.h"

namespace brinmoor::app {
namespace {

std::string count(int n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

}  // namespace

std::string TrayStatus(const OverallState& overall) {
  if (!overall.problems.empty()) return "Needs a look: " + overall.problems.front();
  if (overall.syncing > 0) {
    if (overall.filesLeft > 0) return "Syncing " + count(overall.filesLeft, "file", "files");
    return "Syncing " + count(overall.syncing, "profile", "profiles");
  }
  return "All folders are in step";
}

TrayUpdate TrayNotices::Next(const OverallState& overall,
                             std::chrono::steady_clock::time_point now) {
  TrayUpdate update{TrayStatus(overall), std::nullopt};
  const std::set<std::string> present(overall.problems.begin(), overall.problems.end());
  for (const std::string& problem : present) {
    if (!announced_.contains(problem)) waiting_.push_back(problem);
  }
  // A problem gone is forgotten, so its return is news again.
  announced_ = present;
  // Only a rise is news: counts of 5, 2, 4 after the first call's 5 queue nothing for the fall,
  // then "2 files were".
  if (overall.conflicts > conflictsSeen_) {
    const std::size_t added = overall.conflicts - conflictsSeen_;
    waiting_.push_back(count(static_cast<int>(added), "file was", "files were") +
                       " changed on both sides; the older copy was kept beside the newer");
  }
  conflictsSeen_ = overall.conflicts;

  if (waiting_.empty()) return update;
  // The queue is kept for a later call. With no notice sent yet there is no gap to wait for.
  if (lastNotice_ && now - *lastNotice_ < kNoticeGap) return update;
  TrayNotice notice;
  // Counts queue entries, not files: three new conflicts and one problem make "2 new problems".
  notice.summary = waiting_.size() == 1
                       ? "Brinmoor-Sync needs a look"
                       : "Brinmoor-Sync: " + count(static_cast<int>(waiting_.size()), "new problem",
                                                   "new problems");
  for (const std::string& text : waiting_) notice.body += (notice.body.empty() ? "" : "\n") + text;
  waiting_.clear();
  lastNotice_ = now;
  update.notice = std::move(notice);
  return update;
}

}  // namespace brinmoor::app
