// A throw-away desktop for the Linux host's tests: a virtual X display (Xvfb), a private
// session bus (dbus-daemon), child processes with pipes on their standard input and output,
// and the X requests a user's desktop would make (reading the clipboard, finding and clicking
// windows, pressing keys). Every process started here is ended when its owner goes.
//
// Threading: one test thread uses one session.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

struct _XDisplay;

namespace brinmoor::trayhost::testing {

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;

inline Deadline After(std::chrono::milliseconds wait) {
  return Clock::now() + wait;
}

// A child process; killed and reaped when the object goes unless it has ended.
class Child {
 public:
  // Starts `argv` (a full path first) with exactly the environment `env`. `announceFd`, when
  // given, is its descriptor 3; `quiet` sends its standard error away.
  Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
        int announceFd = -1, bool quiet = false);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Writes `line` and a newline to its standard input.
  void WriteLine(const std::string& line);
  // The next line of its standard output, or nothing by the deadline or at its end.
  std::optional<std::string> ReadLine(Deadline deadline);
  // Its exit status once it has ended by the deadline (-1 for a signal), else nothing.
  std::optional<int> Wait(Deadline deadline);

 private:
  int pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string buffered_;
  std::optional<int> status_;
};

// An Xvfb display on a free display number.
class VirtualDisplay {
 public:
  VirtualDisplay();
  const std::string& name() const { return name_; }  // ":N"
  bool ok() const { return !name_.empty(); }

 private:
  std::optional<Child> server_;
  std::string name_;
};

// A private session bus.
class SessionBus {
 public:
  SessionBus();
  const std::string& address() const { return address_; }
  bool ok() const { return !address_.empty(); }

 private:
  std::optional<Child> daemon_;
  std::string address_;
};

// What a user does on the display, through a connection of its own.
class DisplayUser {
 public:
  explicit DisplayUser(const std::string& display);
  ~DisplayUser();
  DisplayUser(const DisplayUser&) = delete;
  DisplayUser& operator=(const DisplayUser&) = delete;
  bool ok() const { return display_ != nullptr; }

  // Whether some client owns the system-tray selection of the default screen.
  bool TrayRuns();
  // The clipboard's text as its owner hands it over, or nothing when it holds none.
  std::optional<std::string> ClipboardText(Deadline deadline);
  // The centre, in screen coordinates, of a viewable window that has the named property,
  // or nothing when none has.
  std::optional<std::pair<int, int>> CentreOfWindowWith(const std::string& property);
  // Whether a viewable pop-up menu window is on the screen.
  bool MenuShown();
  // Presses and releases mouse button `button` at (x, y).
  void Click(int x, int y, unsigned button);
  // Presses and releases the key of the X keysym named `key` ("Down", "Return").
  void Press(const std::string& key);

 private:
  ::_XDisplay* display_ = nullptr;
};

}  // namespace brinmoor::trayhost::testing
