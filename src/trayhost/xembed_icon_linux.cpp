// GtkStatusIcon is GTK 3's only XEmbed tray client; it is marked deprecated because GTK 4
// drops it, not because it stopped working.
#define GDK_DISABLE_DEPRECATION_WARNINGS
#include "trayhost/xembed_icon_linux.h"

#include <X11/Xlib.h>
#include <gdk/gdkx.h>

#include <string>

#include "trayhost/tray_linux.h"

namespace brinmoor::trayhost::desktop {
namespace {

// GDK can also run on displays other than X11, where the X11 macros below do not apply, so the
// display's type is checked first. The selection is named after the screen number,
// "_NET_SYSTEM_TRAY_S0" for screen 0, and a running tray is whoever owns it.
bool trayRuns(GdkDisplay* display) {
  if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) return false;
  Display* x = GDK_DISPLAY_XDISPLAY(display);
  const std::string selection = "_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(x));
  return XGetSelectionOwner(x, XInternAtom(x, selection.c_str(), False)) != None;
}

void onActivate(GtkStatusIcon*, gpointer) {
  RunCommand(kOpenCommand);
}

void onPopupMenu(GtkStatusIcon*, guint, guint, gpointer) {
  PopUpMenu();
}

}  // namespace

std::unique_ptr<XEmbedIcon> XEmbedIcon::Start(const std::string& title, GdkPixbuf* image) {
  if (!trayRuns(gdk_display_get_default())) return nullptr;
  // The new status icon comes with a reference that the XEmbedIcon returned below takes over; its
  // destructor gives that reference back.
  GtkStatusIcon* icon = image ? gtk_status_icon_new_from_pixbuf(image)
                              : gtk_status_icon_new_from_icon_name("image-missing");
  gtk_status_icon_set_title(icon, title.c_str());
  gtk_status_icon_set_tooltip_text(icon, title.c_str());
  // The handlers get no user data and act through the module's own functions, so they hold no
  // pointer to the XEmbedIcon.
  g_signal_connect(icon, "activate", G_CALLBACK(onActivate), nullptr);
  g_signal_connect(icon, "popup-menu", G_CALLBACK(onPopupMenu), nullptr);
  gtk_status_icon_set_visible(icon, TRUE);
  return std::unique_ptr<XEmbedIcon>(new XEmbedIcon(icon));
}

XEmbedIcon::~XEmbedIcon() {
  gtk_status_icon_set_visible(icon_, FALSE);
  g_object_unref(icon_);
}

}  // namespace brinmoor::trayhost::desktop
