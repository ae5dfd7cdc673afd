/*
 * Plays the panel's side of the tray protocol on a D-Bus session bus: it can act as the watcher
 * with which items register, and it reads and operates their menus as a client. Incoming calls and
 * signals are tied to a private GLib context and handled only while that context runs, which is in
 * the Wait methods and during destruction. The callbacks fill items_ and layoutUpdates_, which the
 * Wait methods test, so no lock is needed when one thread uses the object. Outgoing calls block
 * for their reply and do not run those callbacks.
 */
#include "status_notifier_host.h"

#include <algorithm>
#include <functional>

namespace brinmoor::trayhost::testing {
namespace {

constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr int kCallTimeoutMs = 10000;

// GDBus checks incoming calls against this description, so the handlers see only the listed
// methods and properties, with arguments of the declared types.
constexpr const char* kWatcherXml = R"xml(<node>
 <interface name="org.kde.StatusNotifierWatcher">
  <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
  <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
  <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
  <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
  <property name="ProtocolVersion" type="i" access="read"/>
 </interface>
</node>)xml";

// Runs the context until `done` holds or the deadline passes; a short timer wakes it so the
// deadline is kept when nothing arrives.
bool runUntil(GMainContext* context, Deadline deadline, const std::function<bool()>& done) {
  // The condition is tested before the deadline, so one that already holds gives true even when
  // the time is up.
  while (!done()) {
    if (Clock::now() >= deadline) return false;
    GSource* wake = g_timeout_source_new(10);
    g_source_set_callback(
        wake, [](gpointer) { return G_SOURCE_REMOVE; }, nullptr, nullptr);
    g_source_attach(wake, context);
    // Blocks until something is dispatched, at the latest the 10 ms timer.
    g_main_context_iteration(context, TRUE);
    // If another event ended the wait, the timer has not fired yet; without this, one would pile
    // up in the context with every turn.
    g_source_destroy(wake);
    g_source_unref(wake);
  }
  return true;
}

// Expects one menu node: its id, its properties and its children, of which the last are skipped.
ShownItem shownItem(GVariant* layout) {
  // Menu items leave out properties that have their default value, so an item without "enabled"
  // counts as enabled.
  ShownItem item{0, "", "", true};
  GVariant* properties = nullptr;
  g_variant_get(layout, "(i@a{sv}@av)", &item.id, &properties, nullptr);
  const char* text = nullptr;
  // "&s" lends a pointer into the properties, so the text is copied into the item before they are
  // released.
  if (g_variant_lookup(properties, "type", "&s", &text)) item.type = text;
  if (g_variant_lookup(properties, "label", "&s", &text)) item.label = text;
  gboolean enabled = TRUE;
  if (g_variant_lookup(properties, "enabled", "b", &enabled)) item.enabled = enabled;
  g_variant_unref(properties);
  return item;
}

}  // namespace

StatusNotifierHost::StatusNotifierHost(const std::string& address, bool watch, bool answers)
    : watch_(watch), answer_(answers), context_(g_main_context_new()) {
  // Subscriptions and registered objects deliver to the context that is the thread's default when
  // they are made. It therefore has to be pushed before them and popped only at the end.
  g_main_context_push_thread_default(context_);
  bus_ = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  if (bus_ != nullptr) {
    // No sender or path is given, so layout changes of every menu on the bus go into the same
    // count.
    layoutSubscription_ = g_dbus_connection_signal_subscribe(
        bus_, nullptr, "com.canonical.dbusmenu", "LayoutUpdated", nullptr, nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const char*, const char*, const char*, const char*, GVariant*,
           gpointer data) { ++static_cast<StatusNotifierHost*>(data)->layoutUpdates_; },
        this, nullptr);
  }
  if (bus_ != nullptr && watch_) {
    // Static, because the registered object goes on using the interface description and the
    // function table after the constructor returns.
    static GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
    static const GDBusInterfaceVTable table{&onWatcherCall, &onWatcherProperty, nullptr, {}};
    watcherId_ = g_dbus_connection_register_object(
        bus_, "/StatusNotifierWatcher", info->interfaces[0], &table, this, nullptr, nullptr);
    // The object is registered before the name is requested, so a client that sees the name appear
    // finds the object behind it. Flag 4 asks not to be queued if the name is taken, and only
    // reply 1 means that it is now ours.
    GVariant* reply = g_dbus_connection_call_sync(
        bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "RequestName", g_variant_new("(su)", kWatcherName, 4u), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, nullptr);
    guint32 answer = 0;
    if (reply != nullptr) {
      g_variant_get(reply, "(u)", &answer);
      g_variant_unref(reply);
    }
    watching_ = watcherId_ != 0 && answer == 1;
  }
  g_main_context_pop_thread_default(context_);
}

// The callbacks carry a pointer to this object, so they are withdrawn before the connection is
// closed and the context released.
StatusNotifierHost::~StatusNotifierHost() {
  if (bus_ != nullptr) {
    if (watcherId_ != 0) g_dbus_connection_unregister_object(bus_, watcherId_);
    if (layoutSubscription_ != 0) g_dbus_connection_signal_unsubscribe(bus_, layoutSubscription_);
    // Closing drops what is still queued: the answers given so far leave first, as a
    // panel's answers do long before it goes.
    g_dbus_connection_flush_sync(bus_, nullptr, nullptr);
    g_dbus_connection_close_sync(bus_, nullptr, nullptr);
    g_object_unref(bus_);
  }
  // These calls were never answered, so the references taken over with them are still held and are
  // released here.
  for (GDBusMethodInvocation* invocation : unanswered_) g_object_unref(invocation);
  // Lets the connection's last callbacks run before the context goes.
  while (g_main_context_iteration(context_, FALSE)) {
  }
  g_main_context_unref(context_);
}

void StatusNotifierHost::onWatcherCall(GDBusConnection*, const char* sender, const char*,
                                       const char*, const char* method, GVariant* parameters,
                                       GDBusMethodInvocation* invocation, gpointer data) {
  auto* self = static_cast<StatusNotifierHost*>(data);
  if (std::string_view(method) == "RegisterStatusNotifierItem") {
    const char* service = nullptr;
    // "&s" borrows the text from the parameters; items_ stores a copy.
    g_variant_get(parameters, "(&s)", &service);
    // A path instead of a name means "on the caller's connection".
    self->items_.push_back(service[0] == '/' ? sender : service);
    // Without an answer the caller is left waiting, as with a panel that hangs. The item is
    // already in the list, so WaitForItems still sees it.
    if (!self->answer_) {
      self->unanswered_.push_back(invocation);
      return;
    }
  }
  // Sends an empty reply and uses up the invocation, which must not be touched afterwards.
  // Registering a host comes straight here, as nothing is recorded for it.
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

GVariant* StatusNotifierHost::onWatcherProperty(GDBusConnection*, const char*, const char*,
                                                const char*, const char* property, GError**,
                                                gpointer data) {
  auto* self = static_cast<StatusNotifierHost*>(data);
  const std::string_view name = property;
  if (name == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
  if (name == "ProtocolVersion") return g_variant_new_int32(0);
  // The one property left is RegisteredStatusNotifierItems; with no items it is an empty string
  // array.
  GVariantBuilder items;
  g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
  for (const std::string& item : self->items_) g_variant_builder_add(&items, "s", item.c_str());
  return g_variant_builder_end(&items);
}

// Returns what has registered even when the deadline passes first, so the caller has to check the
// number.
std::vector<std::string> StatusNotifierHost::WaitForItems(std::size_t count, Deadline deadline) {
  runUntil(context_, deadline, [&] { return items_.size() >= count; });
  return items_;
}

std::size_t StatusNotifierHost::WaitForLayoutUpdates(std::size_t count, Deadline deadline) {
  runUntil(context_, deadline, [&] { return layoutUpdates_ >= count; });
  return layoutUpdates_;
}

bool StatusNotifierHost::HasOwner(const std::string& name) {
  GVariant* reply = g_dbus_connection_call_sync(
      bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", name.c_str()), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE,
      kCallTimeoutMs, nullptr, nullptr);
  // Stays false if the call itself fails.
  gboolean owned = FALSE;
  if (reply != nullptr) {
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
  }
  return owned;
}

bool StatusNotifierHost::WaitUntilGone(const std::string& name, Deadline deadline) {
  // No signal is awaited here: the bus is asked again on each turn, which the timer in runUntil
  // brings about at least every 10 ms or so.
  return runUntil(context_, deadline, [&] { return !HasOwner(name); });
}

// The caller owns the returned value and has to release it; null means the call failed.
GVariant* StatusNotifierHost::Property(const std::string& service, const std::string& name) {
  GVariant* reply = g_dbus_connection_call_sync(
      bus_, service.c_str(), "/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", "org.kde.StatusNotifierItem", name.c_str()), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, nullptr);
  if (reply == nullptr) return nullptr;
  GVariant* value = nullptr;
  // Get wraps its answer in a variant; this takes out the inner value with a reference of its own,
  // so the reply can be released.
  g_variant_get(reply, "(v)", &value);
  g_variant_unref(reply);
  return value;
}

// Nothing means that a call failed, whereas a menu without entries gives an empty list.
std::optional<std::vector<ShownItem>> StatusNotifierHost::Menu(const std::string& service) {
  GVariant* path = Property(service, "Menu");
  if (path == nullptr) return std::nullopt;
  // Asks from the root (0) to any depth (-1), and the empty name list requests all properties.
  GVariant* reply = g_dbus_connection_call_sync(
      bus_, service.c_str(), g_variant_get_string(path, nullptr), "com.canonical.dbusmenu",
      "GetLayout", g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)),
      G_VARIANT_TYPE("(u(ia{sv}av))"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, nullptr);
  g_variant_unref(path);
  if (reply == nullptr) return std::nullopt;
  GVariant* children = nullptr;
  // Skips the revision and the root's own id and properties, and takes only its children.
  g_variant_get(reply, "(u(ia{sv}@av))", nullptr, nullptr, nullptr, &children);
  std::vector<ShownItem> items;
  GVariantIter iter;
  g_variant_iter_init(&iter, children);
  while (GVariant* child = g_variant_iter_next_value(&iter)) {
    // Each child is a node packed in a variant and needs unpacking first. Only the top level is
    // returned; entries of submenus are not.
    GVariant* layout = g_variant_get_variant(child);
    items.push_back(shownItem(layout));
    g_variant_unref(layout);
    g_variant_unref(child);
  }
  g_variant_unref(children);
  g_variant_unref(reply);
  return items;
}

// Serves item methods that take two integers, a screen position; any reply type is accepted, and
// only the call's success is reported.
bool StatusNotifierHost::CallItem(const std::string& service, const std::string& method) {
  GVariant* reply = g_dbus_connection_call_sync(
      bus_, service.c_str(), "/StatusNotifierItem", "org.kde.StatusNotifierItem", method.c_str(),
      g_variant_new("(ii)", 10, 10), nullptr, G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr,
      nullptr);
  if (reply == nullptr) return false;
  g_variant_unref(reply);
  return true;
}

// The id is that of a ShownItem from Menu. The menu's path is asked for anew each time, so no
// earlier call is needed.
bool StatusNotifierHost::Click(const std::string& service, int id) {
  GVariant* path = Property(service, "Menu");
  if (path == nullptr) return false;
  GVariant* reply = g_dbus_connection_call_sync(
      bus_, service.c_str(), g_variant_get_string(path, nullptr), "com.canonical.dbusmenu", "Event",
      g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u), nullptr,
      G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, nullptr);
  g_variant_unref(path);
  // True means that the item answered the event, not that the action behind the entry has
  // finished.
  if (reply == nullptr) return false;
  g_variant_unref(reply);
  return true;
}

}  // namespace brinmoor::trayhost::testing
