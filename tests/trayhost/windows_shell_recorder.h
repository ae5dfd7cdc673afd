// Records the Windows host's calls into the shell and the menu system, for the host's test
// program. The program links the host with the linker's symbol wrapping (--wrap) so that the
// host, unchanged, calls these recorders: notification-icon calls are recorded and passed on
// to the real shell; opening a link is recorded only, so no browser starts; a shown menu is
// recorded item by item and returns at once, as if dismissed; the icon image's file can be
// made unwritable.
//
// Threading: the recorders run on the host's loop thread; the readers and waits may be
// called from any thread.
#pragma once

#include <windows.h>
// windows.h first: shellapi.h relies on its types.
#include <shellapi.h>

#include <cstddef>
#include <string>
#include <vector>

namespace brinmoor::trayhost::testing {

struct NotifyCall {
  DWORD message;  // NIM_ADD, NIM_DELETE, ...
  NOTIFYICONDATAA data;
};

struct ShellCall {
  HWND window;
  std::string verb;
  std::string file;
  bool hasParameters;
  bool hasDirectory;
  int show;
};

struct MenuItem {
  bool separator;
  bool grayed;
  UINT id;
  std::wstring text;
};

struct MenuCall {
  HWND owner;
  UINT flags;
  std::vector<MenuItem> items;
};

std::vector<NotifyCall> NotifyCalls();
std::vector<ShellCall> ShellCalls();
std::vector<MenuCall> MenuCalls();

// Waits until at least `count` notification-icon calls are recorded or `timeoutMs` passes.
bool WaitForNotifyCalls(std::size_t count, DWORD timeoutMs);

// Forgets every recorded call.
void ClearRecords();

// While set, opening a file whose name begins with the host's temporary prefix fails.
void FailIconFileWrites(bool fail);

}  // namespace brinmoor::trayhost::testing
