// The GTK pop-up menu, built afresh from the current menu items each time it is shown.
#include <gtk/gtk.h>

#include "trayhost/tray_linux.h"

namespace brinmoor::trayhost::desktop {
namespace {

GtkWidget* shownMenu = nullptr;  // Loop thread only.

// The id travels inside the pointer value itself, so nothing is allocated for it and a click does
// not depend on the MenuItem it came from.
void onChosen(GtkMenuItem*, gpointer id) {
  RunCommand(GPOINTER_TO_INT(id));
}

}  // namespace

void CloseMenu() {
  if (shownMenu == nullptr) return;
  // Destroying takes the menu apart on screen; the reference PopUpMenu took is still held and is
  // given up separately.
  gtk_widget_destroy(shownMenu);
  g_object_unref(shownMenu);
  shownMenu = nullptr;
}

void PopUpMenu() {
  CloseMenu();
  GtkWidget* menu = gtk_menu_new();
  // The new menu's reference is floating; sinking it makes it ours, which keeps shownMenu valid
  // until CloseMenu.
  g_object_ref_sink(menu);
  for (const MenuItem& item : CurrentMenu()) {
    GtkWidget* widget = nullptr;
    switch (item.kind) {
      case MenuItem::Kind::kTitle:
        widget = gtk_menu_item_new_with_label(item.label.c_str());
        gtk_widget_set_sensitive(widget, FALSE);
        break;
      case MenuItem::Kind::kSeparator:
        widget = gtk_separator_menu_item_new();
        break;
      case MenuItem::Kind::kCommand:
        widget = gtk_menu_item_new_with_label(item.label.c_str());
        g_signal_connect(widget, "activate", G_CALLBACK(onChosen), GINT_TO_POINTER(item.id));
        break;
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), widget);
  }
  gtk_widget_show_all(menu);
  shownMenu = menu;
  gtk_menu_popup_at_pointer(GTK_MENU(menu), nullptr);
}

}  // namespace brinmoor::trayhost::desktop
