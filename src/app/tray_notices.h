// What the notification area says about the program: one status line for the tooltip and the
// menu ("All folders are in step", "Syncing 12 files", "Needs a look: <reason>") and, once for
// each new problem or conflict, a desktop notification. Problems that stay are not announced
// again; one that goes and comes back is new. Notifications never come in a flood: at most one
// within kNoticeGap, and what arrived meanwhile is told together in the next.
//
// Threading: one caller at a time (the program's tray timer).
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/profile_view.h"

namespace brinmoor::app {

inline constexpr std::chrono::seconds kNoticeGap{30};

struct TrayNotice {
  std::string summary;
  std::string body;
};

struct TrayUpdate {
  std::string status;
  std::optional<TrayNotice> notice;
};

// The status line of the overall state.
std::string TrayStatus(const OverallState& overall);

class TrayNotices {
 public:
  TrayUpdate Next(const OverallState& overall, std::chrono::steady_clock::time_point now);

 private:
  std::set<std::string> announced_;  // the problems present and announced
  std::size_t conflictsSeen_ = 0;
  std::vector<std::string> waiting_;  // new since the last notice, not yet told
  std::optional<std::chrono::steady_clock::time_point> lastNotice_;
};

}  // namespace brinmoor::app
