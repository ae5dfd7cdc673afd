// The icon in an XEmbed system tray (the freedesktop.org system-tray protocol on X11), for
// desktops that offer no StatusNotifierWatcher: GTK's status icon embeds itself in the tray
// that owns the screen's _NET_SYSTEM_TRAY selection.
//
// Threading: created, used and destroyed on the loop's thread.
#pragma once

#include <gtk/gtk.h>

#include <memory>
#include <string>

namespace brinmoor::trayhost::desktop {

class XEmbedIcon {
 public:
  // Shows the icon with `title` and `image` (may be null: a stock picture stands in) in the
  // tray of the default display's screen. Null when the display is not X11 or no tray runs.
  static std::unique_ptr<XEmbedIcon> Start(const std::string& title, GdkPixbuf* image);

  // Takes the icon out of the tray.
  ~XEmbedIcon();
  XEmbedIcon(const XEmbedIcon&) = delete;
  XEmbedIcon& operator=(const XEmbedIcon&) = delete;

 private:
  explicit XEmbedIcon(GtkStatusIcon* icon) : icon_(icon) {}
  GtkStatusIcon* icon_;
};

}  // namespace brinmoor::trayhost::desktop
