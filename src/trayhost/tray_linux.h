// What the Linux presentations of the icon share with the host: the current menu and the
// commands behind its items. Internal to the trayhost module.
//
// Threading: every function here runs on the loop's thread (the thread of EnterLoop, which
// runs GTK's main loop).
#pragma once

#include <gtk/gtk.h>

#include <string>
#include <vector>

#include "trayhost/tray_menu.h"

namespace brinmoor::trayhost::desktop {

// The menu for the current title, status and link.
std::vector<MenuItem> CurrentMenu();

// The status line (empty before the first), for the tooltip.
std::string CurrentStatus();

// Carries out a menu command: open the link, copy it, or remove the icon and end the loop.
// Unknown identifiers do nothing.
void RunCommand(int id);

// Shows the GTK pop-up menu at the pointer (the XEmbed icon's right click, and hosts that
// ask a StatusNotifierItem to show its own menu).
void PopUpMenu();

// Takes down and releases the pop-up menu, if one was shown.
void CloseMenu();

}  // namespace brinmoor::trayhost::desktop
