/*
 * Runs the helper processes of a test desktop and acts as its user over Xlib. Child forks a
 * program with pipes on its input and output and ends its whole process group on destruction.
 * VirtualDisplay and SessionBus each hold such a child and learn its display number or address
 * from a line it writes to descriptor 3. DisplayUser then connects to the display by name: it
 * looks for windows by walking the window tree, fetches the clipboard by a selection request, and
 * sends input through the XTest extension. Waits take a Deadline, an absolute time, so several
 * steps can share one limit.
 */
#include "desktop_session.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>

namespace brinmoor::trayhost::testing {
namespace {

using namespace std::chrono_literals;

// A passed deadline gives 0, never a negative number, which poll would take as "wait forever".
int msUntil(Deadline deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

// Reads one line from `fd` (no buffering beyond it), or nothing by the deadline or its end.
std::optional<std::string> readFdLine(int fd, Deadline deadline) {
  std::string line;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    // The remaining time is worked out anew for each byte, so the deadline bounds the whole line
    // and not just each gap.
    if (poll(&p, 1, msUntil(deadline)) <= 0) return std::nullopt;
    char c;
    // One byte at a time: whatever follows the newline stays in the pipe for the next call.
    const ssize_t n = read(fd, &c, 1);
    // A last line without its newline is dropped, not returned in part.
    if (n <= 0) return std::nullopt;
    if (c == '\n') return line;
    line += c;
  }
}

// Starts a server that writes where it listens on a pipe it is given as descriptor 3.
std::optional<std::string> startAnnouncing(std::optional<Child>& child,
                                           const std::vector<std::string>& argv) {
  int announce[2];
  // Both ends close on exec, so the server inherits only the copy that Child places at descriptor
  // 3.
  if (pipe2(announce, O_CLOEXEC) != 0) return std::nullopt;
  std::map<std::string, std::string> env{{"PATH", "/usr/bin:/bin"}};
  if (const char* home = getenv("HOME")) env["HOME"] = home;
  child.emplace(argv, env, announce[1], true);
  // The parent gives up its write end. Otherwise a server that dies without writing would not end
  // the pipe, and the read would last the full 30 seconds.
  close(announce[1]);
  std::optional<std::string> said = readFdLine(announce[0], After(30s));
  close(announce[0]);
  return said;
}

}  // namespace

// If a pipe cannot be made, pid_, in_ and out_ stay at -1; ReadLine and Wait then return nothing
// and WriteLine does nothing.
Child::Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
             int announceFd, bool quiet) {
  int in[2];
  int out[2];
  if (pipe2(in, O_CLOEXEC) != 0) return;
  if (pipe2(out, O_CLOEXEC) != 0) {
    close(in[0]);
    close(in[1]);
    return;
  }
  // All strings are in place before the loop below takes pointers to them, since a growing vector
  // would move them. It is done before the fork, leaving the child little to do but set
  // descriptors and exec.
  std::vector<std::string> envText;
  for (const auto& [key, value] : env) envText.push_back(key + "=" + value);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (std::string& e : envText) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_ = fork();
  if (pid_ == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    // dup2 leaves the copies open across exec.
    if (announceFd >= 0) dup2(announceFd, 3);
    if (quiet) {
      const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
      dup2(null, 2);
    }
    // The child leads a process group of its own, so the destructor's signals also reach processes
    // it has started, and not the test itself.
    setpgid(0, 0);
    execve(args[0], args.data(), envp.data());
    // Reached only when execve fails. _exit skips the exit handlers and stdio buffers copied from
    // the test process; 127 is the shell's code for a command that could not be run.
    _exit(127);
  }
  // With the child's ends closed here, the end of its output shows up as the end of out_.
  close(in[0]);
  close(out[1]);
  in_ = in[1];
  out_ = out[0];
}

// Asks in stages: end of input, then SIGTERM with five seconds to comply, then SIGKILL.
Child::~Child() {
  if (in_ >= 0) close(in_);
  // A child already reaped is left alone, because its process number may by now belong to another
  // process.
  if (pid_ > 0 && !status_) {
    kill(-pid_, SIGTERM);
    if (!Wait(After(5s))) {
      kill(-pid_, SIGKILL);
      Wait(After(5s));
    }
  }
  if (out_ >= 0) close(out_);
}

void Child::WriteLine(const std::string& line) {
  const std::string text = line + "\n";
  if (in_ >= 0) {
    [[maybe_unused]] ssize_t n = write(in_, text.data(), text.size());
  }
}

std::optional<std::string> Child::ReadLine(Deadline deadline) {
  if (out_ < 0) return std::nullopt;
  return readFdLine(out_, deadline);
}

// Tries waitpid at least once even when the deadline has passed, so a past deadline works as a
// plain check.
std::optional<int> Child::Wait(Deadline deadline) {
  // The system reports a child's end only once, so the first result is kept for later calls.
  if (status_) return status_;
  if (pid_ <= 0) return std::nullopt;
  for (;;) {
    int raw = 0;
    const pid_t got = waitpid(pid_, &raw, WNOHANG);
    if (got == pid_) {
      // An exit with code 3 gives 3; death by SIGTERM gives -1.
      status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
      return status_;
    }
    if (Clock::now() >= deadline) return std::nullopt;
    // No descriptor tells of a child's end; a short poll interval bounds the wait.
    poll(nullptr, 0, 10);
  }
}

VirtualDisplay::VirtualDisplay() {
  // With -displayfd, Xvfb picks a free display itself and writes its number: the line "99" becomes
  // the name ":99". If nothing is announced, name_ stays empty and ok() is false.
  if (std::optional<std::string> number =
          startAnnouncing(server_, {"/usr/bin/Xvfb", "-displayfd", "3", "-screen", "0",
                                    "640x480x24", "-nolisten", "tcp", "-noreset"})) {
    name_ = ":" + *number;
  }
}

SessionBus::SessionBus() {
  // --nofork keeps the daemon as the direct child, so that Child's process number is the one to
  // signal and reap.
  if (std::optional<std::string> address = startAnnouncing(
          daemon_,
          {"/usr/bin/dbus-daemon", "--session", "--nofork", "--nosyslog", "--print-address=3"})) {
    address_ = *address;
  }
}

// XOpenDisplay gives null when it cannot connect. The other methods use the connection unchecked,
// so ok() has to be asked first.
DisplayUser::DisplayUser(const std::string& display) : display_(XOpenDisplay(display.c_str())) {}

DisplayUser::~DisplayUser() {
  if (display_ != nullptr) XCloseDisplay(display_);
}

bool DisplayUser::TrayRuns() {
  // Each screen has its own tray selection: for screen 0 the name is _NET_SYSTEM_TRAY_S0.
  const std::string selection = "_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(display_));
  return XGetSelectionOwner(display_, XInternAtom(display_, selection.c_str(), False)) != None;
}

// Selections are handed over between clients: the owner writes the text into a property of our
// window and the server sends SelectionNotify. The owner has to be running and answering for this
// to succeed.
std::optional<std::string> DisplayUser::ClipboardText(Deadline deadline) {
  // Never mapped; it exists only to receive the property and the notification.
  const Window window =
      XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 1, 1, 0, 0, 0);
  const Atom clipboard = XInternAtom(display_, "CLIPBOARD", False);
  const Atom utf8 = XInternAtom(display_, "UTF8_STRING", False);
  const Atom target = XInternAtom(display_, "BRINMOOR_TEST_CLIP", False);
  XConvertSelection(display_, clipboard, utf8, target, window, CurrentTime);
  XFlush(display_);
  std::optional<std::string> text;
  for (bool answered = false; !answered && Clock::now() < deadline;) {
    XEvent event;
    // Takes only the awaited event for this window out of the queue and leaves other events there.
    if (XCheckTypedWindowEvent(display_, window, SelectionNotify, &event)) {
      answered = true;
      // No property means that nobody owns the clipboard or that the owner could not supply this
      // format.
      if (event.xselection.property == None) break;
      Atom type;
      int format;
      unsigned long count;
      unsigned long after;
      unsigned char* data = nullptr;
      // The length counts 32-bit units, so up to 4 MiB are read; True deletes the property once it
      // has been read completely.
      if (XGetWindowProperty(display_, window, target, 0, 1 << 20, True, AnyPropertyType, &type,
                             &format, &count, &after, &data) == Success &&
          data != nullptr) {
        text = std::string(reinterpret_cast<char*>(data), count);
        XFree(data);
      }
    } else {
      pollfd p{ConnectionNumber(display_), POLLIN, 0};
      // Capped at 100 ms, so the event queue is looked at again regularly even if the socket stays
      // quiet.
      poll(&p, 1, std::min(msUntil(deadline), 100));
    }
  }
  XDestroyWindow(display_, window);
  XFlush(display_);
  return text;
}

namespace {

bool hasProperty(Display* display, Window window, Atom property) {
  int count = 0;
  Atom* atoms = XListProperties(display, window, &count);
  bool found = false;
  for (int i = 0; i < count; ++i) found = found || atoms[i] == property;
  if (atoms != nullptr) XFree(atoms);
  return found;
}

// The first viewable window below `window` for which `wanted` holds.
std::optional<Window> findWindow(Display* display, Window window,
                                 const std::function<bool(Window)>& wanted) {
  Window root;
  Window parent;
  Window* children = nullptr;
  unsigned int count = 0;
  if (!XQueryTree(display, window, &root, &parent, &children, &count)) return std::nullopt;
  std::optional<Window> found;
  for (unsigned int i = 0; i < count && !found; ++i) {
    XWindowAttributes attributes;
    // A window that is hidden or not wanted is searched further down, so the walk goes depth first
    // and a match ends it at every level.
    if (XGetWindowAttributes(display, children[i], &attributes) &&
        attributes.map_state == IsViewable && wanted(children[i])) {
      found = children[i];
    } else {
      found = findWindow(display, children[i], wanted);
    }
  }
  if (children != nullptr) XFree(children);
  return found;
}

// An X error here (a window gone while it was looked at) is no failure of the test.
int ignoreErrors(Display*, XErrorEvent*) {
  return 0;
}

}  // namespace

std::optional<std::pair<int, int>> DisplayUser::CentreOfWindowWith(const std::string& property) {
  // The handler applies to the whole process, and Xlib's default one would exit on an error, so it
  // is exchanged only for the duration of the search.
  XErrorHandler previous = XSetErrorHandler(ignoreErrors);
  const Atom atom = XInternAtom(display_, property.c_str(), False);
  std::optional<Window> window = findWindow(display_, DefaultRootWindow(display_), [&](Window w) {
    return hasProperty(display_, w, atom);
  });
  std::optional<std::pair<int, int>> centre;
  if (window) {
    XWindowAttributes attributes;
    XGetWindowAttributes(display_, *window, &attributes);
    int x = 0;
    int y = 0;
    Window child;
    // Translates the middle from window to screen coordinates: a borderless 200x100 window at
    // (300, 40) gives (400, 90).
    XTranslateCoordinates(display_, *window, DefaultRootWindow(display_), attributes.width / 2,
                          attributes.height / 2, &x, &y, &child);
    centre = std::make_pair(x, y);
  }
  // Errors arrive later than the requests that caused them. XSync waits for all of them, so none
  // reaches the restored handler.
  XSync(display_, False);
  XSetErrorHandler(previous);
  return centre;
}

bool DisplayUser::MenuShown() {
  XErrorHandler previous = XSetErrorHandler(ignoreErrors);
  const Atom type = XInternAtom(display_, "_NET_WM_WINDOW_TYPE", False);
  const Atom popup = XInternAtom(display_, "_NET_WM_WINDOW_TYPE_POPUP_MENU", False);
  const bool shown = findWindow(display_, DefaultRootWindow(display_), [&](Window w) {
                       Atom actual;
                       int format;
                       unsigned long count;
                       unsigned long after;
                       unsigned char* data = nullptr;
                       bool isMenu = false;
                       if (XGetWindowProperty(display_, w, type, 0, 16, False, XA_ATOM, &actual,
                                              &format, &count, &after, &data) == Success &&
                           data != nullptr) {
                         // Xlib delivers 32-bit property items as longs, the width of Atom, so the
                         // cast holds on 64-bit systems too.
                         const Atom* types = reinterpret_cast<const Atom*>(data);
                         // A window may list several types, so each one is compared.
                         for (unsigned long i = 0; i < count; ++i)
                           isMenu = isMenu || types[i] == popup;
                         XFree(data);
                       }
                       return isMenu;
                     }).has_value();
  XSync(display_, False);
  XSetErrorHandler(previous);
  return shown;
}

void DisplayUser::Click(int x, int y, unsigned button) {
  // The pointer is moved first, since the button events act wherever it is; -1 means the screen it
  // is already on.
  XTestFakeMotionEvent(display_, -1, x, y, CurrentTime);
  XTestFakeButtonEvent(display_, button, True, CurrentTime);
  XTestFakeButtonEvent(display_, button, False, CurrentTime);
  XFlush(display_);
}

void DisplayUser::Press(const std::string& key) {
  // XTest takes physical keys, so the name is turned into a keysym and then into this keyboard's
  // key code. No modifier is pressed along with it.
  const KeyCode code = XKeysymToKeycode(display_, XStringToKeysym(key.c_str()));
  XTestFakeKeyEvent(display_, code, True, CurrentTime);
  XTestFakeKeyEvent(display_, code, False, CurrentTime);
  XFlush(display_);
}

}  // namespace brinmoor::trayhost::testing
