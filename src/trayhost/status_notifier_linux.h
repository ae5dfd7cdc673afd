// The icon as a StatusNotifierItem: the desktop's notification area on KDE, GNOME with the
// AppIndicator extension, Xfce, LXQt and most Wayland panels. The item and its menu (the
// com.canonical.dbusmenu interface) are objects on the session bus under a name of their
// own; the desktop's StatusNotifierWatcher is told about them and its hosts show the icon,
// call Activate on a left click and read and click the menu.
//
// Threading: created, used and destroyed on the loop's thread; the bus delivers its calls to
// that thread's main context.
#pragma once

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>

#include <memory>
#include <string>

namespace brinmoor::trayhost::desktop {

class StatusNotifier {
 public:
  // Puts the icon with `title` and `image` (may be null: an icon without a picture) on the
  // bus and registers it with the watcher. Null when no watcher runs or it refuses; nothing
  // is left on the bus then. A watcher that leaves without answering is a panel restarting:
  // the item stays and registers with whichever watcher takes the name next, as it does
  // after any restart of the panel.
  static std::unique_ptr<StatusNotifier> Start(GDBusConnection* bus, const std::string& title,
                                               GdkPixbuf* image);

  // Takes the icon and its menu off the bus, so the icon disappears.
  ~StatusNotifier();
  StatusNotifier(const StatusNotifier&) = delete;
  StatusNotifier& operator=(const StatusNotifier&) = delete;

  // The menu's items changed (a link or the status was set): hosts showing the menu read it
  // again.
  void MenuChanged();
  // The tooltip changed (the status was set): hosts read it again.
  void ToolTipChanged();

  struct Objects;

 private:
  explicit StatusNotifier(std::unique_ptr<Objects> objects);
  std::unique_ptr<Objects> objects_;
};

}  // namespace brinmoor::trayhost::desktop
