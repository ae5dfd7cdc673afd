// The notification-area (tray) icon: its hidden window or desktop registration, its menu and
// the message loop that serves it. A left click on the icon opens the link in the default
// browser; the menu shows the title greyed, offers to open the link or copy it to the
// clipboard while a link is set, and Exit, which removes the icon and ends the loop.
//
// The host knows nothing of the rest of the program: it is given a title, the icon image (the
// bytes of a Windows icon file) and the link, and EnterLoop returns when the user chooses
// Exit. One implementation per operating system: tray_host_windows.cpp (the Windows shell's
// notification area) and tray_host_linux.cpp (StatusNotifierItem over D-Bus, or the XEmbed
// system tray where that is what the desktop offers).
//
// Threading: EnterLoop runs on the process's main thread and serves every click and menu
// choice there; it is called at most once at a time. SetURL and Exit may be called from any
// thread at any time; the link is replaced under a lock that the loop's readers also take.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"

namespace brinmoor::trayhost {

// EnterLoop could not show the icon (no window, no notification area, no display). The text
// tells the user to start with -skipTray.
inline constexpr ErrorKind kNoTray{"no tray icon"};

// The embedded tray icon asset could not be had. Text: "Windows tray icon asset not found!".
inline constexpr ErrorKind kIconAssetMissing{"tray icon asset missing"};

// The name of the embedded asset that holds the icon image.
inline constexpr std::string_view kIconAsset = "web/trayIcon.ico";

// Shows the icon with `title` (plain ASCII, at most 63 characters are used) and the image
// `iconData` (a Windows icon file; an image that cannot be decoded gives an icon without a
// picture), and runs the message loop on the calling thread until Exit (the menu item or the
// function) or until the desktop takes the icon's window away. Returns OK then. Returns a
// kNoTray error at once, without an icon, when the icon cannot be set up. After it has
// returned, SetURL has no effect for the rest of the process.
Status EnterLoop(const std::string& title, const std::vector<unsigned char>& iconData);

// Makes `url` the link that the click, the menu and the clipboard copy use. May be called
// before EnterLoop; ignored once the loop has ended.
void SetURL(const std::string& url);

// As SetURL(url), except that the click and "Open" open `openUrl` (a link that signs the
// browser in) while the clipboard gets `url`.
void SetURL(const std::string& url, const std::string& openUrl);

// Shows `status` (the program's overall state: in step, syncing, an error) in the icon's tooltip
// and as a greyed line of its menu. May be called from any thread at any time; ignored once the
// loop has ended.
void SetStatus(const std::string& status);

// Shows a desktop notification with `summary` and `body` (a notification of the desktop on
// Linux, a balloon of the icon on Windows). May be called from any thread; dropped when no loop
// runs. The caller decides how often: the host shows each one it is given.
void Notify(const std::string& summary, const std::string& body);

// Removes the icon and ends the loop, as the menu's "Exit" does. Does nothing when no loop is
// running.
void Exit();

// Looks up an embedded asset by name; the program passes the web module's asset lookup.
using AssetLookup = std::function<Result<std::string>(std::string_view name)>;

// Start-up's source of the icon image: the asset kIconAsset through `asset`. A missing or
// unreadable asset is the kIconAssetMissing error "Windows tray icon asset not found!", on
// which the program stops before the host starts.
Result<std::vector<unsigned char>> getIconData(const AssetLookup& asset);

}  // namespace brinmoor::trayhost
