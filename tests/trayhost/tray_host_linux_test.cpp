// The Linux host in its own process (tray_host_probe) on a virtual display with a private
// session bus. The test plays the desktop: a StatusNotifierWatcher and panel over D-Bus, or
// a real XEmbed system tray (trayer) clicked through the X test extension. Opening the link
// goes through the real default-handler lookup to a stand-in browser script that writes down
// the link it was given.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <thread>

#include "desktop_session.h"
#include "status_notifier_host.h"
#include "support/eventually.h"
#include "support/temp_dir.h"

namespace brinmoor::trayhost::testing {
namespace {

using namespace std::chrono_literals;
using brinmoor::testing::Eventually;

// Bounds one wait, not a whole test: each After(kWait) starts a new deadline, so a test with
// several waits may run longer than this.
constexpr auto kWait = 60s;

// ShownItem compares every field, so the ids, the order and the enabled state all count.
// Identifier 2 is absent here because its separator comes and goes with the two link entries,
// while 3 stays in front of Exit.
const std::vector<ShownItem> kMenuWithoutLink = {
    {1, "", "Brinmoor-Sync", false},
    {3, "separator", "", true},
    {1003, "", "Exit", true},
};

// The tests pass 1001, 1002 and 1003 to Click, so these ids must match the ones the host gives its
// commands.
const std::vector<ShownItem> kMenuWithLink = {
    {1, "", "Brinmoor-Sync", false},
    {2, "separator", "", true},
    {1001, "", "Open Brinmoor-Sync in Browser", true},
    {1002, "", "Copy Link to Clipboard", true},
    {3, "separator", "", true},
    {1003, "", "Exit", true},
};

// Each test gets its own folder in which SetUp lays out a small home. probeEnv points the probe at
// that home, startProbe launches it there, and openedLinks reads the file that the browser script
// appends to. Every link a test reads back was therefore opened during that test.
class TrayHostLinux : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string browser = dir_.Join("browser.sh");
    // The script appends with >>, so two openings leave two lines and the tests can count them as
    // well as compare them.
    brinmoor::testing::WriteFile(
        browser, "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + dir_.Join("opened") + "'\n");
    // The desktop entry's Exec line names the script itself, so it needs the execute bit.
    chmod(browser.c_str(), 0755);
    // %u becomes the link, which the script receives as $1. Only the http scheme is claimed, so
    // links used in these tests must start with http:.
    brinmoor::testing::WriteFile(dir_.Join("data/applications/brinmoor-test-browser.desktop"),
                                 "[Desktop Entry]\nType=Application\nName=Test Browser\nExec=" +
                                     browser + " %u\nMimeType=x-scheme-handler/http;\n");
    // The user's mimeapps.list is consulted before the system's, so a browser registered under
    // /usr/share does not win.
    brinmoor::testing::WriteFile(
        dir_.Join("config/mimeapps.list"),
        "[Default Applications]\nx-scheme-handler/http=brinmoor-test-browser.desktop\n");
    std::filesystem::create_directories(dir_.Join("run"));
    // The runtime folder must be accessible to its owner only. This call replaces the whole mode,
    // so group and others lose whatever the umask had left them.
    std::filesystem::permissions(dir_.Join("run"), std::filesystem::perms::owner_all);
  }

  // The probe's environment: a home of its own, so that the stand-in browser handles links;
  // no display or bus unless given.
  std::map<std::string, std::string> probeEnv(const std::string& display, const std::string& bus) {
    std::map<std::string, std::string> env{
        {"PATH", "/usr/bin:/bin"},
        {"HOME", dir_.path().string()},
        {"XDG_CONFIG_HOME", dir_.Join("config")},
        {"XDG_DATA_HOME", dir_.Join("data")},
        // The system's folders hold the MIME database that image loading needs; the user's
        // own mimeapps.list still makes the stand-in browser the default.
        {"XDG_DATA_DIRS", dir_.Join("data") + ":/usr/share"},
        {"XDG_CACHE_HOME", dir_.Join("cache")},
        {"XDG_RUNTIME_DIR", dir_.Join("run")},
        {"NO_AT_BRIDGE", "1"},
        {"GSETTINGS_BACKEND", "memory"},
        {"GDK_BACKEND", "x11"},
        // GTK keeps much of what it allocates for the life of the process.
        {"ASAN_OPTIONS", "detect_leaks=0"},
    };
    // An empty name leaves the variable out instead of setting it to an empty string.
    if (!display.empty()) env["DISPLAY"] = display;
    if (!bus.empty()) env["DBUS_SESSION_BUS_ADDRESS"] = bus;
    return env;
  }

  std::unique_ptr<Child> startProbe(const std::vector<std::string>& flags,
                                    const std::string& display, const std::string& bus,
                                    const std::map<std::string, std::string>& extraEnv = {}) {
    std::vector<std::string> argv{BRINMOOR_TRAY_PROBE};
    argv.insert(argv.end(), flags.begin(), flags.end());
    std::map<std::string, std::string> env = probeEnv(display, bus);
    // insert keeps entries that already exist: extraEnv can add LC_ALL, but cannot change HOME or
    // another variable set by probeEnv.
    env.insert(extraEnv.begin(), extraEnv.end());
    return std::make_unique<Child>(argv, env);
  }

  // Sets the probe's link and waits until SetURL has returned.
  static void setUrl(Child& probe, const std::string& url) {
    probe.WriteLine("url " + url);
    // The reply is taken from the same output as the "loop N" lines, so none of those may be
    // waiting unread. A failed ASSERT leaves only this helper; the calling test carries on, marked
    // as failed.
    ASSERT_EQ(probe.ReadLine(After(kWait)), "url: set");
  }

  // The links the stand-in browser was started with, once there are `count` of them.
  std::vector<std::string> openedLinks(std::size_t count) {
    // The browser is another process: its file is read until it holds enough links.
    auto links = [&] {
      std::vector<std::string> read;
      std::istringstream lines(brinmoor::testing::ReadFile(dir_.Join("opened")));
      for (std::string line; std::getline(lines, line);) read.push_back(line);
      return read;
    };
    // Waits for at least `count` links, then reads the file again. A surplus link is returned too
    // and fails the caller's exact comparison; after a timeout the caller gets the links there
    // are.
    EXPECT_TRUE(Eventually(links, ::testing::SizeIs(::testing::Ge(count))));
    return links();
  }

  // Asks again until the clipboard holds `want` or the time is up, as the copy happens in another
  // process. It returns the last answer, so a failed comparison shows what was there instead.
  static std::optional<std::string> clipboardBecomes(DisplayUser& user, const std::string& want) {
    const Deadline deadline = After(kWait);
    std::optional<std::string> text;
    while (Clock::now() < deadline) {
      text = user.ClipboardText(After(5s));
      if (text == want) break;
    }
    return text;
  }

  // A member of the fixture, so it outlives the probe, bus and display, which are locals of the
  // test bodies.
  brinmoor::testing::TempDir dir_;
};

TEST_F(TrayHostLinux, StatusNotifierItemShowsTheMenuAndCarriesOutItsCommands) {
  // Locals are destroyed in reverse order: the probe goes first, and the bus and display that the
  // others are connected to go last.
  VirtualDisplay display;
  SessionBus bus;
  ASSERT_TRUE(display.ok() && bus.ok());
  // The watcher is up before the probe starts, so the host finds a notification area when its loop
  // begins.
  StatusNotifierHost panel(bus.address(), /*watch=*/true);
  ASSERT_TRUE(panel.ok());
  DisplayUser user(display.name());
  ASSERT_TRUE(user.ok());
  std::unique_ptr<Child> probe = startProbe({"--loops", "2"}, display.name(), bus.address());

  std::vector<std::string> items = panel.WaitForItems(1, After(kWait));
  ASSERT_EQ(items.size(), 1u);
  const std::string service = items[0];
  EXPECT_TRUE(service.starts_with("org.kde.StatusNotifierItem-")) << service;

  struct TextProperty {
    const char* name;
    const char* want;
  };
  for (const TextProperty& row : {TextProperty{"Title", "Brinmoor-Sync"},
                                  {"Status", "Active"},
                                  {"Category", "ApplicationStatus"}}) {
    SCOPED_TRACE(row.name);
    GVariant* value = panel.Property(service, row.name);
    ASSERT_NE(value, nullptr);
    // The string belongs to the variant, so the comparison comes before the unref.
    EXPECT_STREQ(g_variant_get_string(value, nullptr), row.want);
    g_variant_unref(value);
  }
  GVariant* pixmaps = panel.Property(service, "IconPixmap");
  ASSERT_NE(pixmaps, nullptr);
  ASSERT_EQ(g_variant_n_children(pixmaps), 1u);
  gint32 width = 0;
  gint32 height = 0;
  GVariant* bytes = nullptr;
  // "@ay" hands out the byte array as a variant with a reference of its own, which is released
  // separately from `pixmaps`.
  g_variant_get_child(pixmaps, 0, "(ii@ay)", &width, &height, &bytes);
  gsize size = 0;
  // With an element size of 1, `size` counts bytes. The pointer leads into `bytes` and is valid
  // only until that is unreferenced.
  const auto* argb = static_cast<const guchar*>(g_variant_get_fixed_array(bytes, &size, 1));
  // The probe's image is 32 by 32, so a side of 64 shows that the host scaled it; the data is then
  // 64 * 64 * 4 = 16384 bytes.
  EXPECT_EQ(width, 64);
  EXPECT_EQ(height, 64);
  ASSERT_EQ(size, 64u * 64u * 4u);
  // The probe's colour 0xff2080e0 is stored in the icon file as e0 80 20 ff, so this also checks
  // that the bytes were reordered. One pixel is enough because the image has one colour.
  EXPECT_EQ(std::vector<guchar>(argb, argb + 4), (std::vector<guchar>{0xff, 0x20, 0x80, 0xe0}))
      << "the test icon's colour as ARGB in network byte order";
  g_variant_unref(bytes);
  g_variant_unref(pixmaps);

  // Menu returns an optional, and an empty one equals no list, so a menu that could not be read
  // fails here too.
  EXPECT_EQ(panel.Menu(service), kMenuWithoutLink);
  EXPECT_TRUE(panel.CallItem(service, "Activate")) << "a left click without a link";

  // This first link is never opened or copied; it is there so that the later checks fail if the
  // host keeps the first link instead of the latest.
  setUrl(*probe, "http://localhost:1111");
  EXPECT_GE(panel.WaitForLayoutUpdates(1, After(kWait)), 1u)
      << "a panel showing the menu is told to read it again";
  const std::string link = "http://localhost:8765";
  setUrl(*probe, link);
  EXPECT_EQ(panel.Menu(service), kMenuWithLink);

  ASSERT_TRUE(panel.Click(service, 1002));
  EXPECT_EQ(clipboardBecomes(user, link), link);

  ASSERT_TRUE(panel.CallItem(service, "Activate"));
  ASSERT_TRUE(panel.Click(service, 1001));
  EXPECT_EQ(openedLinks(2), (std::vector<std::string>{link, link}))
      << "the left click and the open item each open the latest link; the click before the "
         "link opened nothing";

  ASSERT_TRUE(panel.Click(service, 1003));
  EXPECT_EQ(probe->ReadLine(After(kWait)), "loop 1: ok");
  EXPECT_TRUE(panel.WaitUntilGone(service, After(kWait))) << "Exit takes the icon away";

  // The probe called SetURL after the first loop ended; the second loop must not show it.
  items = panel.WaitForItems(2, After(kWait));
  // The watcher's list is cumulative: entry 0 is still the first loop's item, and the second
  // loop's is entry 1.
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(panel.Menu(items[1]), kMenuWithoutLink);
  // This loop ends through Exit called on the probe's command thread, where the first one ended
  // through the menu.
  probe->WriteLine("exit");
  EXPECT_EQ(probe->ReadLine(After(kWait)), "loop 2: ok");
  EXPECT_EQ(probe->Wait(After(kWait)), 0);
}

TEST_F(TrayHostLinux, AnImageThatCannotBeReadGivesAnIconWithoutPixmap) {
  VirtualDisplay display;
  SessionBus bus;
  ASSERT_TRUE(display.ok() && bus.ok());
  StatusNotifierHost panel(bus.address(), /*watch=*/true);
  ASSERT_TRUE(panel.ok());
  std::unique_ptr<Child> probe = startProbe({"--bad-icon"}, display.name(), bus.address());
  std::vector<std::string> items = panel.WaitForItems(1, After(kWait));
  ASSERT_EQ(items.size(), 1u);
  GVariant* pixmaps = panel.Property(items[0], "IconPixmap");
  ASSERT_NE(pixmaps, nullptr);
  // The property is still present but its array is empty, so a panel gets a valid answer with no
  // image in it.
  EXPECT_EQ(g_variant_n_children(pixmaps), 0u);
  g_variant_unref(pixmaps);
  EXPECT_EQ(panel.Menu(items[0]), kMenuWithoutLink);
  probe->WriteLine("exit");
  EXPECT_EQ(probe->ReadLine(After(kWait)), "loop 1: ok");
}

TEST_F(TrayHostLinux, ItemRegistersAgainWhenThePanelRestarts) {
  struct Case {
    const char* name;
    bool answer;
  };
  for (const Case& row : {Case{"the panel took the item", true},
                          Case{"the panel went down while the item registered", false}}) {
    SCOPED_TRACE(row.name);
    VirtualDisplay display;
    SessionBus bus;
    ASSERT_TRUE(display.ok() && bus.ok());
    auto panel = std::make_unique<StatusNotifierHost>(bus.address(), /*watch=*/true, row.answer);
    ASSERT_TRUE(panel->ok());
    std::unique_ptr<Child> probe = startProbe({}, display.name(), bus.address());
    // The watcher records the item even when it does not answer, so this holds in both cases. In
    // the second, the registration call is still pending when the panel goes away.
    ASSERT_EQ(panel->WaitForItems(1, After(kWait)).size(), 1u);

    // A bus name has one owner at a time, so the old panel goes before the new one claims the
    // watcher's name.
    panel.reset();
    StatusNotifierHost restarted(bus.address(), /*watch=*/true);
    ASSERT_TRUE(restarted.ok());
    // The new panel starts with an empty list, so one entry means that the running item registered
    // a second time.
    std::vector<std::string> items = restarted.WaitForItems(1, After(kWait));
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(restarted.Menu(items[0]), kMenuWithoutLink);
    probe->WriteLine("exit");
    EXPECT_EQ(probe->ReadLine(After(kWait)), "loop 1: ok");
  }
}

TEST_F(TrayHostLinux, XEmbedTrayIsUsedWhenNoWatcherRuns) {
  VirtualDisplay display;
  SessionBus bus;
  ASSERT_TRUE(display.ok() && bus.ok());
  DisplayUser user(display.name());
  ASSERT_TRUE(user.ok());
  Child tray({"/usr/bin/trayer", "--edge", "top", "--align", "left", "--widthtype", "pixel",
              "--width", "200", "--heighttype", "pixel", "--height", "48", "--expand", "false"},
             {{"DISPLAY", display.name()}, {"PATH", "/usr/bin:/bin"}, {"NO_AT_BRIDGE", "1"}}, -1,
             /*quiet=*/true);
  // The probe must not start before the tray is there, or it would find no notification area.
  ASSERT_TRUE(Eventually([&] { return user.TrayRuns(); })) << "the tray runs";

  std::unique_ptr<Child> probe = startProbe({}, display.name(), bus.address());
  std::optional<std::pair<int, int>> icon;
  // The lambda stores the position in `icon`, which the clicks below use. It is taken once, so the
  // icon must not move afterwards.
  ASSERT_TRUE(Eventually([&] {
    return (icon = user.CentreOfWindowWith("_XEMBED_INFO")).has_value();
  })) << "the icon is embedded in the tray";

  const std::string link = "http://localhost:8765";
  setUrl(*probe, link);
  user.Click(icon->first, icon->second, 1);
  EXPECT_EQ(openedLinks(1), std::vector<std::string>{link}) << "a left click opens the link";

  // Waits for the menu to be on screen before returning, since keys pressed earlier would not
  // reach it.
  auto openMenu = [&] {
    user.Click(icon->first, icon->second, 3);
    return static_cast<bool>(Eventually([&] { return user.MenuShown(); }));
  };
  // The keyboard walks the sensitive items only: open, copy, Exit.
  ASSERT_TRUE(openMenu());
  // Nothing is selected at first and the greyed title is skipped: the first Down lands on the open
  // item, the second on the copy item.
  user.Press("Down");
  user.Press("Down");
  user.Press("Return");
  EXPECT_EQ(clipboardBecomes(user, link), link);

  ASSERT_TRUE(openMenu());
  // With nothing selected, Up wraps round to the last item, Exit.
  user.Press("Up");
  user.Press("Return");
  EXPECT_EQ(probe->ReadLine(After(kWait)), "loop 1: ok");
  EXPECT_EQ(probe->Wait(After(kWait)), 0);
}

TEST_F(TrayHostLinux, WithoutNotificationAreaTheUserIsToldToSkipTheTray) {
  struct Case {
    const char* name;
    bool display;
    const char* reason;
  };
  for (const Case& row : {Case{"no display", false, "no graphical display"},
                          Case{"a display without any tray", true, "no notification area"}}) {
    SCOPED_TRACE(row.name);
    std::optional<VirtualDisplay> display;
    // The optional stays empty in the first case, so no X server is started and the probe gets no
    // DISPLAY.
    if (row.display) display.emplace();
    SessionBus bus;
    ASSERT_TRUE(bus.ok());
    // A user's locale is set; the host must leave the process in the C locale.
    std::unique_ptr<Child> probe = startProbe({"--print-locale"}, display ? display->name() : "",
                                              bus.address(), {{"LC_ALL", "C.UTF-8"}});
    // No "exit" is sent: EnterLoop has to return by itself when it finds nowhere to put the icon.
    std::optional<std::string> said = probe->ReadLine(After(kWait));
    ASSERT_TRUE(said);
    EXPECT_TRUE(said->starts_with("loop 1: error: ")) << *said;
    EXPECT_NE(said->find(row.reason), std::string::npos) << *said;
    EXPECT_NE(said->find("-skipTray"), std::string::npos) << *said;
    // The probe prints this after the loop. Had the toolkit's start-up adopted the environment's
    // locale and left it in place, the line would name C.UTF-8.
    EXPECT_EQ(probe->ReadLine(After(kWait)), "locale: C");
    // The probe exits with 3 when a loop returned an error.
    EXPECT_EQ(probe->Wait(After(kWait)), 3);
  }
}

}  // namespace
}  // namespace brinmoor::trayhost::testing
