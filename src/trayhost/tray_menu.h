// The icon's menu as a list of items, for the Linux presentations (the D-Bus menu of a
// StatusNotifierItem and the GTK pop-up menu of the XEmbed icon), so both show the same.
// Pure values; any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace brinmoor::trayhost {

inline constexpr int kOpenCommand = 1001;
inline constexpr int kCopyCommand = 1002;
inline constexpr int kExitCommand = 1003;

struct MenuItem {
  enum class Kind { kTitle, kSeparator, kCommand };
  // Unique within one menu: the commands carry their command identifiers, the greyed title
  // and the separators small numbers of their own.
  int id;
  Kind kind;
  std::string label;
};

// The greyed title, the greyed status line when there is one, and a separator; while a link is
// set the open and copy items and another separator; then "Exit".
inline std::vector<MenuItem> MenuItems(std::string_view title, bool linked,
                                       std::string_view status = {}) {
  std::vector<MenuItem> items{{1, MenuItem::Kind::kTitle, std::string(title)}};
  if (!status.empty()) items.push_back({4, MenuItem::Kind::kTitle, std::string(status)});
  if (linked) {
    items.push_back({2, MenuItem::Kind::kSeparator, ""});
    items.push_back({kOpenCommand, MenuItem::Kind::kCommand, "Open Brinmoor-Sync in Browser"});
    items.push_back({kCopyCommand, MenuItem::Kind::kCommand, "Copy Link to Clipboard"});
  }
  items.push_back({3, MenuItem::Kind::kSeparator, ""});
  items.push_back({kExitCommand, MenuItem::Kind::kCommand, "Exit"});
  return items;
}

}  // namespace brinmoor::trayhost
