// Linux host: GTK's main loop on the calling thread serves the icon, shown as a
// StatusNotifierItem when the desktop runs a StatusNotifierWatcher, else in the XEmbed system
// tray. Only the link, the status line and the two flags are shared with other threads; SetURL,
// SetStatus, Notify and Exit reach the loop through idle callbacks, which GLib lets any thread
// add.
#include <gtk/gtk.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

#include "trayhost/status_notifier_linux.h"
#include "trayhost/tray_host.h"
#include "trayhost/tray_linux.h"
#include "trayhost/xembed_icon_linux.h"

namespace brinmoor::trayhost {
namespace {

constexpr std::size_t kTitleChars = 63;

std::shared_mutex urlLock;
std::optional<std::string> urlPtr;   // Guarded by urlLock.
std::optional<std::string> openPtr;  // Guarded by urlLock; what Open opens.
std::string statusText;              // Guarded by urlLock.
std::atomic<bool> isExiting{false};
// Set from the start of EnterLoop to its end, so that SetURL and Exit know a loop will
// serve their idle callbacks.
std::atomic<bool> running{false};

// Loop thread only.
std::string loopTitle;
GMainLoop* mainLoop = nullptr;
desktop::StatusNotifier* notifier = nullptr;
GDBusConnection* loopBus = nullptr;

struct ObjectUnref {
  void operator()(gpointer object) const noexcept { g_object_unref(object); }
};
using Pixbuf = std::unique_ptr<GdkPixbuf, ObjectUnref>;
using Bus = std::unique_ptr<GDBusConnection, ObjectUnref>;

std::optional<std::string> currentLink() {
  std::shared_lock lock(urlLock);
  return urlPtr;
}

std::optional<std::string> currentOpenLink() {
  std::shared_lock lock(urlLock);
  return openPtr;
}

Status noTray(const std::string& reason) {
  return Status::Error(kNoTray, "The tray icon cannot be shown: " + reason +
                                    ". Start the program with -skipTray to run without it.");
}

// A picture the loaders cannot read gives none: the icon is shown without it.
Pixbuf decodeIcon(const std::vector<unsigned char>& bytes) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  Pixbuf image;
  if (gdk_pixbuf_loader_write(loader, bytes.data(), bytes.size(), nullptr) &&
      gdk_pixbuf_loader_close(loader, nullptr)) {
    if (GdkPixbuf* decoded = gdk_pixbuf_loader_get_pixbuf(loader)) {
      image.reset(GDK_PIXBUF(g_object_ref(decoded)));
    }
  } else {
    gdk_pixbuf_loader_close(loader, nullptr);
  }
  g_object_unref(loader);
  return image;
}

void openLink() {
  const std::optional<std::string> link = currentOpenLink();
  if (!link) return;
  // A link nobody can open is not reported; the loop goes on.
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(link->c_str(), nullptr, &error)) g_error_free(error);
}

void copyLink() {
  const std::optional<std::string> link = currentLink();
  if (!link) return;
  GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  gtk_clipboard_set_text(clipboard, link->c_str(), static_cast<gint>(link->size()));
  // Lets a clipboard manager keep the link after the program has ended.
  gtk_clipboard_set_can_store(clipboard, nullptr, 0);
}

void endLoop() {
  if (mainLoop != nullptr) g_main_loop_quit(mainLoop);
}

gboolean quitIdle(gpointer) {
  endLoop();
  return G_SOURCE_REMOVE;
}

gboolean menuChangedIdle(gpointer) {
  if (notifier != nullptr) notifier->MenuChanged();
  return G_SOURCE_REMOVE;
}

gboolean statusChangedIdle(gpointer) {
  if (notifier != nullptr) {
    notifier->MenuChanged();
    notifier->ToolTipChanged();
  }
  return G_SOURCE_REMOVE;
}

struct Notice {
  std::string summary;
  std::string body;
};

// Hands the notice to the desktop's notification service; a desktop without one shows none.
gboolean notifyIdle(gpointer data) {
  std::unique_ptr<Notice> notice(static_cast<Notice*>(data));
  if (loopBus == nullptr) return G_SOURCE_REMOVE;
  GVariantBuilder actions;
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  g_dbus_connection_call(
      loopBus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
      "org.freedesktop.Notifications", "Notify",
      g_variant_new("(susssasa{sv}i)", "Brinmoor-Sync", 0u, "", notice->summary.c_str(),
                    notice->body.c_str(), &actions, &hints, -1),
      nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
  return G_SOURCE_REMOVE;
}

// The session ends (the user logs off): like the destruction of the icon's window.
void onBusClosed(GDBusConnection*, gboolean, GError*, gpointer) {
  endLoop();
}

Status runLoop(const std::vector<unsigned char>& iconData) {
  // GTK would switch the whole process to the user's locale; the rest of the program formats
  // numbers, times and month names in the C locale.
  gtk_disable_setlocale();
  if (!gtk_init_check(nullptr, nullptr)) return noTray("no graphical display is available");
  const Pixbuf image = decodeIcon(iconData);

  Bus bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
  std::unique_ptr<desktop::StatusNotifier> item;
  if (bus) {
    g_dbus_connection_set_exit_on_close(bus.get(), FALSE);
    item = desktop::StatusNotifier::Start(bus.get(), loopTitle, image.get());
  }
  std::unique_ptr<desktop::XEmbedIcon> trayIcon;
  if (!item) trayIcon = desktop::XEmbedIcon::Start(loopTitle, image.get());
  if (!item && !trayIcon) {
    return noTray(
        "the desktop has no notification area (no StatusNotifierItem host and no "
        "system tray runs)");
  }

  notifier = item.get();
  loopBus = bus.get();
  mainLoop = g_main_loop_new(nullptr, FALSE);
  const gulong closedHandler =
      bus ? g_signal_connect(bus.get(), "closed", G_CALLBACK(onBusClosed), nullptr) : 0;
  g_main_loop_run(mainLoop);
  if (closedHandler != 0) g_signal_handler_disconnect(bus.get(), closedHandler);
  g_main_loop_unref(mainLoop);
  mainLoop = nullptr;
  notifier = nullptr;
  loopBus = nullptr;

  desktop::CloseMenu();
  item.reset();
  trayIcon.reset();
  gtk_clipboard_store(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
  gdk_display_flush(gdk_display_get_default());
  return {};
}

}  // namespace

namespace desktop {

std::vector<MenuItem> CurrentMenu() {
  return MenuItems(loopTitle, currentLink().has_value(), CurrentStatus());
}

std::string CurrentStatus() {
  std::shared_lock lock(urlLock);
  return statusText;
}

void RunCommand(int id) {
  switch (id) {
    case kOpenCommand:
      openLink();
      break;
    case kCopyCommand:
      copyLink();
      break;
    case kExitCommand:
      endLoop();
      break;
    default:
      break;
  }
}

}  // namespace desktop

Status EnterLoop(const std::string& title, const std::vector<unsigned char>& iconData) {
  loopTitle = title.substr(0, kTitleChars);
  running = true;
  Status status = runLoop(iconData);
  running = false;
  std::unique_lock lock(urlLock);
  isExiting = true;
  urlPtr.reset();
  openPtr.reset();
  return status;
}

void SetURL(const std::string& url) {
  SetURL(url, url);
}

void SetURL(const std::string& url, const std::string& openUrl) {
  if (isExiting) return;
  {
    std::unique_lock lock(urlLock);
    if (isExiting) return;
    urlPtr = url;
    openPtr = openUrl;
  }
  if (running) g_idle_add(menuChangedIdle, nullptr);
}

void SetStatus(const std::string& status) {
  if (isExiting) return;
  {
    std::unique_lock lock(urlLock);
    if (isExiting || statusText == status) return;
    statusText = status;
  }
  if (running) g_idle_add(statusChangedIdle, nullptr);
}

void Notify(const std::string& summary, const std::string& body) {
  if (!running || isExiting) return;
  g_idle_add(notifyIdle, new Notice{summary, body});
}

void Exit() {
  if (running) g_idle_add(quitIdle, nullptr);
}

}  // namespace brinmoor::trayhost
