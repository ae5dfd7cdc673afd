/*
 * Shows the program in a desktop panel over D-Bus: it exports one object for the icon and one for
 * the menu, then tells the running watcher about them. Start does this in a fixed order and gives
 * null when a step it needs fails; the Objects destructor then undoes the earlier steps.
 * Afterwards the panel drives: the callbacks in Objects read CurrentMenu and CurrentStatus when
 * asked and pass clicks to RunCommand. MenuChanged and ToolTipChanged send no new content, they
 * prompt the panel to ask again. The bus holds Objects as a raw pointer, so it must keep its
 * address while registered.
 */
#include "trayhost/status_notifier_linux.h"

#include <unistd.h>

#include <cstdint>
#include <string_view>
#include <vector>

#include "trayhost/tray_linux.h"

namespace brinmoor::trayhost::desktop {
namespace {

constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kMenuPath = "/MenuBar";
// Bounds each blocking call to the bus or the watcher; the calling thread stands still for up to
// this long, 5 seconds.
constexpr int kCallTimeoutMs = 5000;
constexpr int kIconPixels = 64;

// GDBus checks incoming calls against this description before onItemCall or onItemProperty sees
// them, so a member added there must be declared here too, with the type the callback returns.
constexpr const char* kItemXml = R"xml(<node>
 <interface name="org.kde.StatusNotifierItem">
  <property name="Category" type="s" access="read"/>
  <property name="Id" type="s" access="read"/>
  <property name="Title" type="s" access="read"/>
  <property name="Status" type="s" access="read"/>
  <property name="WindowId" type="i" access="read"/>
  <property name="IconThemePath" type="s" access="read"/>
  <property name="IconName" type="s" access="read"/>
  <property name="IconPixmap" type="a(iiay)" access="read"/>
  <property name="OverlayIconName" type="s" access="read"/>
  <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
  <property name="AttentionIconName" type="s" access="read"/>
  <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
  <property name="AttentionMovieName" type="s" access="read"/>
  <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
  <property name="ItemIsMenu" type="b" access="read"/>
  <property name="Menu" type="o" access="read"/>
  <method name="ContextMenu"><arg type="i" direction="in"/><arg type="i" direction="in"/></method>
  <method name="Activate"><arg type="i" direction="in"/><arg type="i" direction="in"/></method>
  <method name="SecondaryActivate"><arg type="i" direction="in"/><arg type="i" direction="in"/></method>
  <method name="Scroll"><arg type="i" direction="in"/><arg type="s" direction="in"/></method>
  <signal name="NewTitle"/>
  <signal name="NewIcon"/>
  <signal name="NewToolTip"/>
  <signal name="NewStatus"><arg type="s"/></signal>
 </interface>
</node>)xml";

// The type (ia{sv}av) is one node of the menu tree: its id, its properties and its children, each
// child boxed in a variant. onMenuCall has to build its replies to exactly these out types.
constexpr const char* kMenuXml = R"xml(<node>
 <interface name="com.canonical.dbusmenu">
  <property name="Version" type="u" access="read"/>
  <property name="TextDirection" type="s" access="read"/>
  <property name="Status" type="s" access="read"/>
  <property name="IconThemePath" type="as" access="read"/>
  <method name="GetLayout">
   <arg type="i" direction="in"/><arg type="i" direction="in"/><arg type="as" direction="in"/>
   <arg type="u" direction="out"/><arg type="(ia{sv}av)" direction="out"/>
  </method>
  <method name="GetGroupProperties">
   <arg type="ai" direction="in"/><arg type="as" direction="in"/>
   <arg type="a(ia{sv})" direction="out"/>
  </method>
  <method name="GetProperty">
   <arg type="i" direction="in"/><arg type="s" direction="in"/><arg type="v" direction="out"/>
  </method>
  <method name="Event">
   <arg type="i" direction="in"/><arg type="s" direction="in"/><arg type="v" direction="in"/>
   <arg type="u" direction="in"/>
  </method>
  <method name="EventGroup">
   <arg type="a(isvu)" direction="in"/><arg type="ai" direction="out"/>
  </method>
  <method name="AboutToShow"><arg type="i" direction="in"/><arg type="b" direction="out"/></method>
  <method name="AboutToShowGroup">
   <arg type="ai" direction="in"/><arg type="ai" direction="out"/><arg type="ai" direction="out"/>
  </method>
  <signal name="ItemsPropertiesUpdated"><arg type="a(ia{sv})"/><arg type="a(ias)"/></signal>
  <signal name="LayoutUpdated"><arg type="u"/><arg type="i"/></signal>
  <signal name="ItemActivationRequested"><arg type="i"/><arg type="u"/></signal>
 </interface>
</node>)xml";

// The three deleters here need no null check: unique_ptr does not call its deleter for a null
// pointer.
struct NodeInfoUnref {
  void operator()(GDBusNodeInfo* info) const noexcept { g_dbus_node_info_unref(info); }
};
using NodeInfo = std::unique_ptr<GDBusNodeInfo, NodeInfoUnref>;

// Owns one full reference. A freshly built GVariant is floating and has to be sunk before it goes
// in here, as onMenuCall does for GetProperty; replies of bus calls are full references already.
struct VariantUnref {
  void operator()(GVariant* value) const noexcept { g_variant_unref(value); }
};
using Variant = std::unique_ptr<GVariant, VariantUnref>;

struct ErrorFree {
  void operator()(GError* error) const noexcept { g_error_free(error); }
};
using Error = std::unique_ptr<GError, ErrorFree>;

// dbusmenu labels mark mnemonics with underscores; a title's own underscores stay visible.
std::string escapeLabel(std::string_view text) {
  std::string out;
  for (char c : text) {
    // Doubled, an underscore is shown as itself: "my_files" goes out as "my__files".
    if (c == '_') out += '_';
    out += c;
  }
  return out;
}

// Sends just what differs from the dbusmenu defaults: an item is enabled and of the standard type
// unless told otherwise, so a command needs nothing but its label. The result is floating; the
// caller passes it to something that consumes it or sinks it.
GVariant* itemProperties(const MenuItem& item) {
  GVariantBuilder properties;
  g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
  switch (item.kind) {
    case MenuItem::Kind::kTitle:
      g_variant_builder_add(&properties, "{sv}", "label",
                            g_variant_new_string(escapeLabel(item.label).c_str()));
      g_variant_builder_add(&properties, "{sv}", "enabled", g_variant_new_boolean(FALSE));
      break;
    case MenuItem::Kind::kSeparator:
      g_variant_builder_add(&properties, "{sv}", "type", g_variant_new_string("separator"));
      break;
    case MenuItem::Kind::kCommand:
      g_variant_builder_add(&properties, "{sv}", "label",
                            g_variant_new_string(escapeLabel(item.label).c_str()));
      break;
  }
  return g_variant_builder_end(&properties);
}

// The "@" in the format takes a ready-made value and consumes its floating reference, so nothing
// is released here. The child array is empty because items have no submenus.
GVariant* layoutOf(const MenuItem& item) {
  return g_variant_new("(i@a{sv}@av)", item.id, itemProperties(item),
                       g_variant_new_array(G_VARIANT_TYPE_VARIANT, nullptr, 0));
}

// The root is node 0, which stands for the menu itself and is made up here, not taken from the
// items. Without children the array is still sent, empty, because the node's type demands it.
GVariant* rootLayout(const std::vector<MenuItem>& items, bool withChildren) {
  GVariantBuilder properties;
  g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&properties, "{sv}", "children-display", g_variant_new_string("submenu"));
  GVariantBuilder children;
  g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
  if (withChildren) {
    for (const MenuItem& item : items) {
      g_variant_builder_add(&children, "v", layoutOf(item));
    }
  }
  return g_variant_new("(i@a{sv}@av)", 0, g_variant_builder_end(&properties),
                       g_variant_builder_end(&children));
}

// The pointer leads into `items`, so it is good only while that vector lives unchanged. Null means
// the id is not in the menu.
const MenuItem* findItem(const std::vector<MenuItem>& items, int id) {
  for (const MenuItem& item : items) {
    if (item.id == id) return &item;
  }
  return nullptr;
}

// The image as the item's pixmap list: one 64 by 64 image, ARGB32 in network byte order.
GVariant* pixmapsOf(GdkPixbuf* image) {
  GVariantBuilder pixmaps;
  g_variant_builder_init(&pixmaps, G_VARIANT_TYPE("a(iiay)"));
  // With no image, or when scaling fails, the list stays empty but keeps its type, so IconPixmap
  // can still be answered.
  GdkPixbuf* scaled =
      image ? gdk_pixbuf_scale_simple(image, kIconPixels, kIconPixels, GDK_INTERP_BILINEAR)
            : nullptr;
  if (scaled != nullptr) {
    const int channels = gdk_pixbuf_get_n_channels(scaled);
    const bool alpha = gdk_pixbuf_get_has_alpha(scaled);
    const int stride = gdk_pixbuf_get_rowstride(scaled);
    const guchar* pixels = gdk_pixbuf_read_pixels(scaled);
    std::vector<guchar> argb;
    argb.reserve(std::size_t{kIconPixels} * kIconPixels * 4);
    for (int y = 0; y < kIconPixels; ++y) {
      for (int x = 0; x < kIconPixels; ++x) {
        // Rows may end in padding, so a row is found by the stride and not by its width. With 3
        // channels, the pixel at x = 5, y = 2 begins at 2 * stride + 15.
        const guchar* p = pixels + std::ptrdiff_t{y} * stride + std::ptrdiff_t{x} * channels;
        // The pixbuf holds R, G, B and perhaps A; the bus wants A first. Writing single bytes
        // gives the same order on any processor: 10 20 30 with alpha 80 becomes 80 10 20 30.
        // Without an alpha channel there is no p[3] to read, and the pixel counts as opaque.
        argb.push_back(alpha ? p[3] : 0xff);
        argb.push_back(p[0]);
        argb.push_back(p[1]);
        argb.push_back(p[2]);
      }
    }
    // The array is copied into the variant, so argb may go out of scope afterwards.
    g_variant_builder_add(
        &pixmaps, "(ii@ay)", kIconPixels, kIconPixels,
        g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1));
    g_object_unref(scaled);
  }
  // Sunk here so that the caller gets a full reference, which Objects keeps and shares out for
  // each read of IconPixmap.
  return g_variant_ref_sink(g_variant_builder_end(&pixmaps));
}

// How a watcher answered. A refusal makes Start give up, while a watcher that left is tolerated,
// because the name watch will find its successor.
enum class Registration { kTaken, kRefused, kWatcherLeft };

// Whether a call failed because the watcher left the bus before answering it (a panel
// restarting), rather than because it refused.
bool watcherLeft(const GError* error) {
  // A call that merely times out is reported by GLib as an I/O error, matches none of these and so
  // counts as a refusal.
  return g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NO_REPLY) ||
         g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
         g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER);
}

// The unique name of the watcher name's owner, or empty when no watcher runs.
std::string watcherOwner(GDBusConnection* bus) {
  // The bus answers with an error when the name has no owner. The error is not looked at, so a
  // call that failed for another reason also reads as no watcher.
  Variant reply(g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetNameOwner",
      g_variant_new("(s)", kWatcherName), G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE,
      kCallTimeoutMs, nullptr, nullptr));
  const char* owner = nullptr;
  // "&s" borrows the text from the reply; the returned string is copied from it before the reply
  // is released.
  if (reply) g_variant_get(reply.get(), "(&s)", &owner);
  return owner ? owner : "";
}

}  // namespace

// Holds what has to be undone when the item goes. GDBus keeps its address as callback data, so it
// lives on the heap and is handed on by unique_ptr, never moved itself.
struct StatusNotifier::Objects {
  GDBusConnection* bus = nullptr;
  std::string title;
  std::string busName;
  Variant pixmaps;
  guint itemId = 0;
  guint menuId = 0;
  guint watcherWatch = 0;
  bool ownsName = false;
  // The unique bus name of the watcher that took the item; empty while none has.
  std::string registeredWith;
  // Goes out with each GetLayout answer and LayoutUpdated signal, so a panel can tell whether the
  // layout it holds is older than the one announced.
  guint32 revision = 1;

  // Also runs for a half-built object when Start gives up: steps not reached left their id at 0 or
  // ownsName false and are skipped. The bus is the exception: it is used without a check, so it
  // has to be set before anything can fail.
  ~Objects() {
    if (watcherWatch != 0) g_bus_unwatch_name(watcherWatch);
    if (itemId != 0) g_dbus_connection_unregister_object(bus, itemId);
    if (menuId != 0) g_dbus_connection_unregister_object(bus, menuId);
    if (ownsName) {
      // The watcher forgets the item when its name goes.
      Variant reply(g_dbus_connection_call_sync(
          bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
          "ReleaseName", g_variant_new("(s)", busName.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE,
          kCallTimeoutMs, nullptr, nullptr));
    }
    // Sends out messages still queued on the connection before our reference to it is dropped.
    g_dbus_connection_flush_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
  }

  // Tells the watcher that owns the watcher name as `owner` about the item. The call goes to
  // that owner itself, so that the item knows which watcher took it when another one takes
  // the name later.
  Registration registerWith(const std::string& owner) {
    GError* error = nullptr;
    Variant reply(g_dbus_connection_call_sync(
        bus, owner.c_str(), kWatcherPath, kWatcherName, "RegisterStatusNotifierItem",
        g_variant_new("(s)", busName.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs,
        nullptr, &error));
    Error failure(error);
    if (reply) {
      registeredWith = owner;
      return Registration::kTaken;
    }
    // Without a reply GLib has set the error, so there is one to examine. registeredWith keeps its
    // old value here, which leaves the item open to another try when a watcher appears.
    return watcherLeft(failure.get()) ? Registration::kWatcherLeft : Registration::kRefused;
  }

  static void onItemCall(GDBusConnection*, const char*, const char*, const char*,
                         const char* method, GVariant*, GDBusMethodInvocation* invocation,
                         gpointer) {
    const std::string_view name = method;
    // Answered before acting, so the panel does not wait while a command runs or the menu opens.
    // SecondaryActivate and Scroll get the same empty answer and do nothing more; the pointer
    // position in the arguments is not used.
    g_dbus_method_invocation_return_value(invocation, nullptr);
    if (name == "Activate") {
      RunCommand(kOpenCommand);
    } else if (name == "ContextMenu") {
      PopUpMenu();
    }
  }

  // GDBus takes over the returned value, floating or not. Null is allowed only together with a set
  // error, as at the end.
  static GVariant* onItemProperty(GDBusConnection*, const char*, const char*, const char*,
                                  const char* property, GError** error, gpointer data) {
    auto* self = static_cast<Objects*>(data);
    const std::string_view name = property;
    if (name == "Category") return g_variant_new_string("ApplicationStatus");
    if (name == "Id" || name == "Title") return g_variant_new_string(self->title.c_str());
    if (name == "Status") return g_variant_new_string("Active");
    if (name == "WindowId") return g_variant_new_int32(0);
    if (name == "IconPixmap") return g_variant_ref(self->pixmaps.get());  // the bus drops one
    if (name == "OverlayIconPixmap" || name == "AttentionIconPixmap") {
      return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0);
    }
    if (name == "ToolTip") {
      // Read at the moment of asking, which is why ToolTipChanged need not carry the text.
      const std::string status = CurrentStatus();
      return g_variant_new("(s@a(iiay)ss)", "",
                           g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0),
                           self->title.c_str(), status.c_str());
    }
    // False tells the panel that the item does more than open a menu, so a plain click can arrive
    // as Activate.
    if (name == "ItemIsMenu") return g_variant_new_boolean(FALSE);
    if (name == "Menu") return g_variant_new_object_path(kMenuPath);
    // No themed icon is named, which leaves the pixmap as the picture to draw.
    if (name == "IconThemePath" || name == "IconName" || name == "OverlayIconName" ||
        name == "AttentionIconName" || name == "AttentionMovieName") {
      return g_variant_new_string("");
    }
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "No property %s", property);
    return nullptr;
  }

  // Answers the panel's questions about the menu. One copy of the items serves the whole call, so
  // its look-ups agree with each other. The panel may still hold an older menu, so its ids are
  // looked up before they are used. GDBus expects exactly one answer per invocation, and each
  // branch gives it.
  static void onMenuCall(GDBusConnection*, const char*, const char*, const char*,
                         const char* method, GVariant* parameters,
                         GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<Objects*>(data);
    const std::string_view name = method;
    const std::vector<MenuItem> items = CurrentMenu();
    if (name == "GetLayout") {
      gint32 parent = 0;
      gint32 depth = 0;
      // The null skips the list of wanted property names: the full set is sent whatever the panel
      // asked for.
      g_variant_get(parameters, "(ii@as)", &parent, &depth, nullptr);
      // The tree is one level deep, so the depth matters only as zero or not: 0 gives the bare
      // root, while 1 or -1 (no limit) gives the root with its items. Asking for an item's own id
      // gives that item without children.
      if (parent == 0) {
        g_dbus_method_invocation_return_value(
            invocation,
            g_variant_new("(u@(ia{sv}av))", self->revision, rootLayout(items, depth != 0)));
      } else if (const MenuItem* item = findItem(items, parent)) {
        g_dbus_method_invocation_return_value(
            invocation, g_variant_new("(u@(ia{sv}av))", self->revision, layoutOf(*item)));
      } else {
        g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                                              "No menu item %d", parent);
      }
    } else if (name == "GetGroupProperties") {
      Variant ids(g_variant_get_child_value(parameters, 0));
      gsize count = 0;
      // Points into the storage of `ids`, which therefore has to outlive the loop below.
      const gint32* wanted =
          static_cast<const gint32*>(g_variant_get_fixed_array(ids.get(), &count, sizeof(gint32)));
      GVariantBuilder result;
      g_variant_builder_init(&result, G_VARIANT_TYPE("a(ia{sv})"));
      for (const MenuItem& item : items) {
        // An empty list asks for every item. Otherwise the answer follows the menu's order and ids
        // not in the menu are left out: with items 1, 2 and 3, asking for 3 and 9 returns just 3.
        bool asked = count == 0;
        for (gsize i = 0; i < count && !asked; ++i) asked = wanted[i] == item.id;
        if (asked) g_variant_builder_add(&result, "(i@a{sv})", item.id, itemProperties(item));
      }
      g_dbus_method_invocation_return_value(
          invocation, g_variant_new("(@a(ia{sv}))", g_variant_builder_end(&result)));
    } else if (name == "GetProperty") {
      gint32 id = 0;
      const char* property = nullptr;
      g_variant_get(parameters, "(i&s)", &id, &property);
      const MenuItem* item = findItem(items, id);
      // Sunk because the look-up below only reads the dictionary; nothing else would consume the
      // floating value.
      Variant properties(item ? g_variant_ref_sink(itemProperties(*item)) : nullptr);
      GVariant* value =
          properties ? g_variant_lookup_value(properties.get(), property, nullptr) : nullptr;
      if (value == nullptr) {
        g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                                              "No property %s of menu item %d", property, id);
      } else {
        // The reply takes a reference of its own to the value, so the one from the look-up is
        // still ours to drop.
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", value));
        g_variant_unref(value);
      }
    } else if (name == "Event") {
      gint32 id = 0;
      const char* event = nullptr;
      g_variant_get(parameters, "(i&svu)", &id, &event, nullptr, nullptr);
      // The event name is borrowed from the parameters, so it is compared before the invocation is
      // given away by the answer. Other events, such as hovering, are acknowledged and ignored, as
      // is a click on an item that has since left the menu.
      const bool clicked = std::string_view(event) == "clicked" && findItem(items, id) != nullptr;
      g_dbus_method_invocation_return_value(invocation, nullptr);
      if (clicked) RunCommand(id);
    } else if (name == "EventGroup") {
      GVariantIter* events = nullptr;
      g_variant_get(parameters, "(a(isvu))", &events);
      GVariantBuilder unknown;
      g_variant_builder_init(&unknown, G_VARIANT_TYPE("ai"));
      // Clicks are gathered first and run after the answer, in the order they came. For clicks on
      // 2 and 9 with no item 9 in the menu, the answer lists 9 as unknown and then command 2 runs.
      std::vector<int> clicked;
      gint32 id = 0;
      const char* event = nullptr;
      while (g_variant_iter_loop(events, "(i&svu)", &id, &event, nullptr, nullptr)) {
        if (findItem(items, id) == nullptr) {
          g_variant_builder_add(&unknown, "i", id);
        } else if (std::string_view(event) == "clicked") {
          clicked.push_back(id);
        }
      }
      g_variant_iter_free(events);
      g_dbus_method_invocation_return_value(
          invocation, g_variant_new("(@ai)", g_variant_builder_end(&unknown)));
      for (int command : clicked) RunCommand(command);
    } else if (name == "AboutToShow") {
      // False means the panel need not fetch the layout again before showing the menu; changes are
      // announced by MenuChanged instead.
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", FALSE));
    } else if (name == "AboutToShowGroup") {
      // Two empty lists: no item needs an update, and no id is reported as unknown.
      g_dbus_method_invocation_return_value(
          invocation,
          g_variant_new("(@ai@ai)", g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0),
                        g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0)));
    } else {
      g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD,
                                            "No method %s", method);
    }
  }

  static GVariant* onMenuProperty(GDBusConnection*, const char*, const char*, const char*,
                                  const char* property, GError** error, gpointer) {
    const std::string_view name = property;
    if (name == "Version") return g_variant_new_uint32(3);
    if (name == "TextDirection") return g_variant_new_string("ltr");
    if (name == "Status") return g_variant_new_string("normal");
    if (name == "IconThemePath") return g_variant_new_strv(nullptr, 0);
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "No property %s", property);
    return nullptr;
  }

  // A watcher that took the name since the item registered (a panel restarted, perhaps
  // before the name was watched at all) learns of the item again.
  static void onWatcherAppeared(GDBusConnection*, const char*, const char* owner, gpointer data) {
    auto* self = static_cast<Objects*>(data);
    // The watch also reports a watcher that was there from the start; comparing owners keeps the
    // item from registering twice with it. If Start registered with ":1.20" and the name now
    // belongs to ":1.31", the item registers again. A failure is left until another watcher
    // appears.
    if (self->registeredWith != owner) self->registerWith(owner);
  }

  static void onWatcherVanished(GDBusConnection*, const char*, gpointer data) {
    // Forgotten so that the next watcher to appear is told about the item.
    static_cast<Objects*>(data)->registeredWith.clear();
  }
};

// The steps build on each other: the objects are exported before the watcher hears of the item,
// since a panel may read them at once, and the bus name is owned before it is registered. The
// image is needed only during the call, as a scaled copy is kept.
std::unique_ptr<StatusNotifier> StatusNotifier::Start(GDBusConnection* bus,
                                                      const std::string& title, GdkPixbuf* image) {
  const std::string watcher = watcherOwner(bus);
  if (watcher.empty()) return nullptr;

  // Parsed once per process and shared by later items.
  static const NodeInfo itemInfo(g_dbus_node_info_new_for_xml(kItemXml, nullptr));
  static const NodeInfo menuInfo(g_dbus_node_info_new_for_xml(kMenuXml, nullptr));
  // The null entry is the property setter; both descriptions declare their properties read-only.
  static const GDBusInterfaceVTable itemTable{
      &Objects::onItemCall, &Objects::onItemProperty, nullptr, {}};
  static const GDBusInterfaceVTable menuTable{
      &Objects::onMenuCall, &Objects::onMenuProperty, nullptr, {}};

  auto objects = std::make_unique<Objects>();
  objects->bus = G_DBUS_CONNECTION(g_object_ref(bus));
  objects->title = title;
  objects->pixmaps.reset(pixmapsOf(image));
  static int instance = 0;
  // The process id separates programs and the counter separates items within one: the second item
  // of process 4242 is "org.kde.StatusNotifierItem-4242-2". The counter has no lock, so calls to
  // Start must not overlap.
  objects->busName =
      "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-" + std::to_string(++instance);

  objects->itemId = g_dbus_connection_register_object(bus, kItemPath, itemInfo->interfaces[0],
                                                      &itemTable, objects.get(), nullptr, nullptr);
  objects->menuId = g_dbus_connection_register_object(bus, kMenuPath, menuInfo->interfaces[0],
                                                      &menuTable, objects.get(), nullptr, nullptr);
  // An id of 0 means the export failed, for instance because the connection already has an item at
  // the same path. The destructor withdraws whichever of the two succeeded.
  if (objects->itemId == 0 || objects->menuId == 0) return nullptr;

  Variant owned(g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
      g_variant_new("(su)", objects->busName.c_str(), 4u /* do not queue */), G_VARIANT_TYPE("(u)"),
      G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, nullptr));
  // Stays 0 when the call itself failed, which then counts as not owning the name, so the
  // destructor will not try to release it.
  guint32 answer = 0;
  if (owned) g_variant_get(owned.get(), "(u)", &answer);
  objects->ownsName = answer == 1;  // the primary owner
  if (!objects->ownsName) return nullptr;

  // Watched before the first registration, so that no watcher that takes the name meanwhile
  // is missed; the watch reports to the loop, which has not run yet.
  objects->watcherWatch = g_bus_watch_name_on_connection(
      bus, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE, &Objects::onWatcherAppeared,
      &Objects::onWatcherVanished, objects.get(), nullptr);
  // A watcher that left without answering was a panel restarting: the next one to take the
  // name is told about the item by the watch.
  if (objects->registerWith(watcher) == Registration::kRefused) return nullptr;
  return std::unique_ptr<StatusNotifier>(new StatusNotifier(std::move(objects)));
}

StatusNotifier::StatusNotifier(std::unique_ptr<Objects> objects) : objects_(std::move(objects)) {}

// Defined here because the unique_ptr member needs the full definition of Objects to destroy it.
StatusNotifier::~StatusNotifier() = default;

// The caller updates the current menu first, because a panel answers this signal by asking for the
// layout. The revision goes up before the signal, so that later answer carries the announced
// number. The 0 names the root as changed, meaning the whole menu; the null destination sends to
// all listeners.
void StatusNotifier::MenuChanged() {
  ++objects_->revision;
  g_dbus_connection_emit_signal(objects_->bus, nullptr, kMenuPath, "com.canonical.dbusmenu",
                                "LayoutUpdated", g_variant_new("(ui)", objects_->revision, 0),
                                nullptr);
}

void StatusNotifier::ToolTipChanged() {
  g_dbus_connection_emit_signal(objects_->bus, nullptr, kItemPath, "org.kde.StatusNotifierItem",
                                "NewToolTip", nullptr, nullptr);
}

}  // namespace brinmoor::trayhost::desktop
