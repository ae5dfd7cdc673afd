#include <windows.h>

#include <mutex>
#include <utility>

#include "platform/signals.h"

namespace brinmoor::platform {
namespace {

// The process's one callback, set before the console handler is installed.
struct Watcher {
  std::mutex mu;
  std::function<void()> onSignal;  // Guarded by mu.
};

Watcher& watcher() {
  static auto* w = new Watcher;
  return *w;
}

// Runs on a thread that Windows creates for each event.
BOOL WINAPI onConsoleEvent(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT: {
      std::function<void()> handler;
      {
        std::lock_guard lock(watcher().mu);
        handler = watcher().onSignal;
      }
      if (handler) handler();
      return TRUE;
    }
    default:
      return FALSE;
  }
}

}  // namespace

// Console events do not interrupt a running thread, so there is nothing to block.
void BlockTerminationSignals() {}

void WatchTerminationSignals(std::function<void()> onSignal) {
  {
    std::lock_guard lock(watcher().mu);
    watcher().onSignal = std::move(onSignal);
  }
  // A windowed program has no console of its own; started from a console window, it joins that
  // one, so that the window's Ctrl-C reaches it. What it writes still goes only where its output
  // was redirected.
  if (GetConsoleWindow() == nullptr) AttachConsole(ATTACH_PARENT_PROCESS);
  SetConsoleCtrlHandler(onConsoleEvent, TRUE);
}

}  // namespace brinmoor::platform
