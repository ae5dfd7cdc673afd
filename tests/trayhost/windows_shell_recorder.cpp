/*
 * Stands in for three shell and menu imports and for fopen, and keeps copies of what the imports
 * were passed. Each import recorder appends to its own list through record(), which takes the one
 * lock and then wakes the waiters; the readers return copies made under that same lock. The
 * notification call goes on to the real shell, while the link and menu recorders answer with a
 * success value of their own. The lists grow until ClearRecords, so WaitForNotifyCalls counts from
 * the last clear, not from its own start.
 */
#include "windows_shell_recorder.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace brinmoor::trayhost::testing {
namespace {

SRWLOCK recordLock = SRWLOCK_INIT;
CONDITION_VARIABLE recorded = CONDITION_VARIABLE_INIT;
std::vector<NotifyCall> notifyCalls;  // Guarded by recordLock.
std::vector<ShellCall> shellCalls;    // Guarded by recordLock.
std::vector<MenuCall> menuCalls;      // Guarded by recordLock.
std::atomic<bool> failIconFiles{false};

class Locked {
 public:
  Locked() { AcquireSRWLockExclusive(&recordLock); }
  ~Locked() { ReleaseSRWLockExclusive(&recordLock); }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;
};

template <class T>
void record(std::vector<T>& calls, T call) {
  {
    // The inner scope releases the lock before the wake, so a woken waiter does not at once block
    // on it again.
    Locked lock;
    calls.push_back(std::move(call));
  }
  WakeAllConditionVariable(&recorded);
}

std::vector<MenuItem> itemsOf(HMENU menu) {
  std::vector<MenuItem> items;
  const int count = GetMenuItemCount(menu);
  for (int i = 0; i < count; ++i) {
    // Zeroed so that an item without a string, such as a separator, gives an empty text.
    wchar_t text[256] = {};
    MENUITEMINFOW info{};
    info.cbSize = sizeof(info);
    info.fMask = MIIM_FTYPE | MIIM_STATE | MIIM_ID | MIIM_STRING;
    info.dwTypeData = text;
    info.cch = sizeof(text) / sizeof(text[0]) - 1;
    GetMenuItemInfoW(menu, static_cast<UINT>(i), TRUE, &info);
    items.push_back(MenuItem{(info.fType & MFT_SEPARATOR) != 0, (info.fState & MFS_GRAYED) != 0,
                             info.wID, text});
  }
  return items;
}

}  // namespace

std::vector<NotifyCall> NotifyCalls() {
  Locked lock;
  return notifyCalls;
}

std::vector<ShellCall> ShellCalls() {
  Locked lock;
  return shellCalls;
}

std::vector<MenuCall> MenuCalls() {
  Locked lock;
  return menuCalls;
}

bool WaitForNotifyCalls(std::size_t count, DWORD timeoutMs) {
  // A fixed deadline keeps wakes for other lists, and spurious ones, from stretching the wait:
  // after 300 of 1000 ms the next sleep lasts at most 700.
  const ULONGLONG deadline = GetTickCount64() + timeoutMs;
  AcquireSRWLockExclusive(&recordLock);
  while (notifyCalls.size() < count) {
    const ULONGLONG now = GetTickCount64();
    // Leaving here also keeps the unsigned subtraction below from wrapping round.
    if (now >= deadline) break;
    SleepConditionVariableSRW(&recorded, &recordLock, static_cast<DWORD>(deadline - now), 0);
  }
  // Counted again under the lock, so a call recorded just as time ran out still counts.
  const bool reached = notifyCalls.size() >= count;
  ReleaseSRWLockExclusive(&recordLock);
  return reached;
}

void ClearRecords() {
  Locked lock;
  notifyCalls.clear();
  shellCalls.clear();
  menuCalls.clear();
}

void FailIconFileWrites(bool fail) {
  failIconFiles = fail;
}

}  // namespace brinmoor::trayhost::testing

namespace recorder = brinmoor::trayhost::testing;

namespace {

BOOL WINAPI recordShellNotifyIcon(DWORD message, PNOTIFYICONDATAA data);
HINSTANCE WINAPI recordShellExecute(HWND window, LPCSTR verb, LPCSTR file, LPCSTR parameters,
                                    LPCSTR directory, INT show);
BOOL WINAPI recordTrackPopupMenu(HMENU menu, UINT flags, int x, int y, int reserved, HWND owner,
                                 const RECT* rect);

}  // namespace

// The names the linker's --wrap option gives: the host's calls through the import table
// (__imp_NAME) land on __wrap___imp_NAME, and __real___imp_NAME is the real import.
extern "C" {
extern decltype(&Shell_NotifyIconA) __real___imp_Shell_NotifyIconA;
decltype(&Shell_NotifyIconA) __wrap___imp_Shell_NotifyIconA = &recordShellNotifyIcon;
decltype(&ShellExecuteA) __wrap___imp_ShellExecuteA = &recordShellExecute;
decltype(&TrackPopupMenu) __wrap___imp_TrackPopupMenu = &recordTrackPopupMenu;
std::FILE* __real_fopen(const char* path, const char* mode);
std::FILE* __wrap_fopen(const char* path, const char* mode);
}

namespace {

BOOL WINAPI recordShellNotifyIcon(DWORD message, PNOTIFYICONDATAA data) {
  // Copies the structure, which belongs to the caller, so data must not be null. The record comes
  // before the real call: a waiter may wake while the shell is still working on it.
  recorder::record(recorder::notifyCalls, recorder::NotifyCall{message, *data});
  return __real___imp_Shell_NotifyIconA(message, data);
}

HINSTANCE WINAPI recordShellExecute(HWND window, LPCSTR verb, LPCSTR file, LPCSTR parameters,
                                    LPCSTR directory, INT show) {
  // Null strings become empty ones, since a std::string cannot be built from null.
  recorder::record(recorder::shellCalls,
                   recorder::ShellCall{window, verb ? verb : "", file ? file : "",
                                       parameters != nullptr, directory != nullptr, show});
  return reinterpret_cast<HINSTANCE>(static_cast<INT_PTR>(42));  // above 32: success
}

BOOL WINAPI recordTrackPopupMenu(HMENU menu, UINT flags, int, int, int, HWND owner, const RECT*) {
  // The items are read now because the menu may be destroyed before a test looks at the record.
  recorder::record(recorder::menuCalls, recorder::MenuCall{owner, flags, recorder::itemsOf(menu)});
  return TRUE;
}

}  // namespace

std::FILE* __wrap_fopen(const char* path, const char* mode) {
  const char* name = std::strrchr(path, '\\');
  // Only a backslash separates here: "C:\tmp\_tm1" gives "_tm1", and a path without one is
  // compared whole.
  name = name ? name + 1 : path;
  if (recorder::failIconFiles && std::strncmp(name, "_tm", 3) == 0) {
    errno = EACCES;
    return nullptr;
  }
  return __real_fopen(path, mode);
}
