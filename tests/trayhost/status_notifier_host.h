// The desktop's side of a StatusNotifierItem, for the Linux host's tests: a
// StatusNotifierWatcher on a private session bus that records the items registering with
// it, and the calls a panel makes on an item (its properties, its dbusmenu layout, clicks).
//
// Threading: one test thread; the bus's calls to the watcher are served while it waits.
#pragma once

#include <gio/gio.h>

#include <optional>
#include <string>
#include <vector>

#include "desktop_session.h"

namespace brinmoor::trayhost::testing {

// One entry of an item's menu as a panel reads it.
struct ShownItem {
  int id;
  std::string type;  // "separator" or empty
  std::string label;
  bool enabled;
  bool operator==(const ShownItem&) const = default;
};

class StatusNotifierHost {
 public:
  // Connects to the bus at `address`; with `watch` it also becomes the watcher. Without
  // `answers` the watcher records each item but leaves its registration call unanswered,
  // like a panel that goes down while an item registers.
  StatusNotifierHost(const std::string& address, bool watch, bool answers = true);
  ~StatusNotifierHost();
  StatusNotifierHost(const StatusNotifierHost&) = delete;
  StatusNotifierHost& operator=(const StatusNotifierHost&) = delete;
  bool ok() const { return bus_ != nullptr && (!watch_ || watching_); }

  // The service names registered so far, waiting until there are `count` of them.
  std::vector<std::string> WaitForItems(std::size_t count, Deadline deadline);
  // Whether `name` has an owner on the bus.
  bool HasOwner(const std::string& name);
  // Waits until `name` has no owner on the bus.
  bool WaitUntilGone(const std::string& name, Deadline deadline);

  // The item's property `name`, or null; the caller unrefs it.
  GVariant* Property(const std::string& service, const std::string& name);
  // The item's menu below its root, read as a panel reads it.
  std::optional<std::vector<ShownItem>> Menu(const std::string& service);
  // Calls `method` of the item (Activate, ContextMenu, ...) with (x, y).
  bool CallItem(const std::string& service, const std::string& method);
  // The number of LayoutUpdated signals of any menu so far, waiting until there are `count`.
  std::size_t WaitForLayoutUpdates(std::size_t count, Deadline deadline);
  // Sends the menu event "clicked" for `id`.
  bool Click(const std::string& service, int id);

 private:
  static void onWatcherCall(GDBusConnection*, const char*, const char*, const char*,
                            const char* method, GVariant* parameters,
                            GDBusMethodInvocation* invocation, gpointer data);
  static GVariant* onWatcherProperty(GDBusConnection*, const char*, const char*, const char*,
                                     const char* property, GError**, gpointer data);
  void iterate(Deadline deadline);

  bool watch_;
  bool answer_;
  bool watching_ = false;
  GMainContext* context_;
  GDBusConnection* bus_ = nullptr;
  guint watcherId_ = 0;
  guint layoutSubscription_ = 0;
  std::vector<std::string> items_;
  std::vector<GDBusMethodInvocation*> unanswered_;
  std::size_t layoutUpdates_ = 0;
};

}  // namespace brinmoor::trayhost::testing
