// The Windows host under test, run under Wine with a virtual display. The host's loop runs on
// the main thread, as in the program; a driver thread plays the shell and the user: it sends
// the icon's click messages and the menu's commands to the hidden window and checks what the
// host asked of the shell (see windows_shell_recorder.h), the clipboard and the temporary
// folder. SendMessage returns only once the loop's thread has handled the message, so each
// check sees the finished reaction.
//
// Exits 0 only when every check holds; prints each failed check and a summary line.
#include <windows.h>
// windows.h first: shellapi.h relies on its types.
#include <shellapi.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "test_icon.h"
#include "trayhost/tray_host.h"
#include "windows_shell_recorder.h"

namespace trayhost = brinmoor::trayhost;
namespace recorder = brinmoor::trayhost::testing;

namespace {

// An upper bound only: a wait ends as soon as what it waits for comes. Under Wine in a prefix it
// has just made, on a loaded machine, the first icon took longer than a minute.
constexpr DWORD kWaitMs = 240000;
constexpr UINT kCallbackMessage = WM_USER + 1;
const char kTitle[] = "Brinmoor-Sync";

int passed = 0;
int failed = 0;
const char* scenario = "";

void check(bool ok, const std::string& what) {
  if (ok) {
    ++passed;
    return;
  }
  ++failed;
  std::printf("FAILED [%s] %s\n", scenario, what.c_str());
  std::fflush(stdout);
}

std::string temporaryFolder;

bool temporaryFolderEmpty() {
  WIN32_FIND_DATAA found;
  HANDLE search = FindFirstFileA((temporaryFolder + "\\*").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return true;
  bool empty = true;
  do {
    if (std::strcmp(found.cFileName, ".") != 0 && std::strcmp(found.cFileName, "..") != 0) {
      std::printf("left behind: %s\n", found.cFileName);
      empty = false;
    }
  } while (FindNextFileA(search, &found));
  FindClose(search);
  return empty;
}

// The icon that the host added, or none when it added none in time.
bool waitForIcon(NOTIFYICONDATAA& added) {
  if (!recorder::WaitForNotifyCalls(1, kWaitMs)) return false;
  recorder::NotifyCall first = recorder::NotifyCalls().front();
  added = first.data;
  return first.message == NIM_ADD;
}

void checkRemoved(const NOTIFYICONDATAA& added) {
  check(recorder::WaitForNotifyCalls(2, kWaitMs), "the icon is removed");
  std::vector<recorder::NotifyCall> calls = recorder::NotifyCalls();
  check(calls.size() == 2, "exactly one add and one remove");
  if (calls.size() < 2) return;
  check(calls[1].message == NIM_DELETE, "the second call removes the icon");
  check(calls[1].data.hWnd == added.hWnd && calls[1].data.uID == added.uID,
        "the removed icon is the added one");
}

std::vector<recorder::MenuItem> rightClickMenu(HWND window) {
  const std::size_t before = recorder::MenuCalls().size();
  SendMessageA(window, kCallbackMessage, 100, WM_RBUTTONUP);
  std::vector<recorder::MenuCall> calls = recorder::MenuCalls();
  check(calls.size() == before + 1, "a right-button release shows the menu");
  if (calls.size() != before + 1) return {};
  check(calls.back().owner == window, "the hidden window owns the menu");
  check(calls.back().flags == (TPM_LEFTALIGN | TPM_BOTTOMALIGN | TPM_LEFTBUTTON),
        "the menu is left-aligned above the cursor and picked with the left button");
  return calls.back().items;
}

struct WantItem {
  bool separator;
  bool grayed;
  UINT id;
  const wchar_t* text;
};

void checkMenu(const std::vector<recorder::MenuItem>& got, const std::vector<WantItem>& want,
               const char* when) {
  check(got.size() == want.size(), std::string("menu item count ") + when);
  for (std::size_t i = 0; i < got.size() && i < want.size(); ++i) {
    const std::string at = std::string(when) + ", item " + std::to_string(i);
    check(got[i].separator == want[i].separator, "separator " + at);
    if (want[i].separator) continue;
    check(got[i].grayed == want[i].grayed, "greyed state " + at);
    check(got[i].id == want[i].id, "identifier " + at);
    check(got[i].text == want[i].text, "text " + at);
  }
}

const std::vector<WantItem> kMenuWithoutLink = {
    {false, true, 1001, L"Brinmoor-Sync"},
    {true, false, 0, nullptr},
    {false, false, 1003, L"Exit"},
};

const std::vector<WantItem> kMenuWithLink = {
    {false, true, 1001, L"Brinmoor-Sync"},
    {true, false, 0, nullptr},
    {false, false, 1001, L"Open Brinmoor-Sync in Browser"},
    {false, false, 1002, L"Copy Link to Clipboard"},
    {true, false, 0, nullptr},
    {false, false, 1003, L"Exit"},
};

bool putOnClipboard(const char* text) {
  const std::size_t bytes = std::strlen(text) + 1;
  HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, bytes);
  std::memcpy(GlobalLock(block), text, bytes);
  GlobalUnlock(block);
  if (!OpenClipboard(nullptr)) return false;
  EmptyClipboard();
  const bool set = SetClipboardData(CF_TEXT, block) != nullptr;
  CloseClipboard();
  return set;
}

// The clipboard's ANSI text with its size in bytes up to and including the first zero, or
// nothing when it holds none.
bool clipboardText(std::string& text) {
  if (!OpenClipboard(nullptr)) return false;
  bool found = false;
  if (HANDLE data = GetClipboardData(CF_TEXT)) {
    const char* bytes = static_cast<const char*>(GlobalLock(data));
    const SIZE_T size = GlobalSize(data);
    if (bytes != nullptr && std::memchr(bytes, 0, size) != nullptr) {
      text = bytes;
      found = true;
    }
    GlobalUnlock(data);
  }
  CloseClipboard();
  return found;
}

void giveUp(const char* what) {
  check(false, what);
  std::printf("%d passed, %d failed\n", passed, failed);
  std::fflush(stdout);
  ExitProcess(1);
}

// Runs `drive` on a thread of its own while the host's loop runs on this one. A loop that
// the driver could not end ends the program.
using Driver = void (*)();
HANDLE loopEnded;

DWORD WINAPI runDriver(void* drive) {
  reinterpret_cast<Driver>(drive)();
  if (WaitForSingleObject(loopEnded, kWaitMs) != WAIT_OBJECT_0) giveUp("the loop ends");
  return 0;
}

brinmoor::Status runLoop(const std::vector<unsigned char>& image, Driver drive) {
  recorder::ClearRecords();
  ResetEvent(loopEnded);
  HANDLE driver = CreateThread(nullptr, 0, runDriver, reinterpret_cast<void*>(drive), 0, nullptr);
  brinmoor::Status status = trayhost::EnterLoop(kTitle, image);
  SetEvent(loopEnded);
  if (WaitForSingleObject(driver, kWaitMs) != WAIT_OBJECT_0) giveUp("the driver finishes");
  CloseHandle(driver);
  return status;
}

// The whole life of the icon with a link: menu before and after SetURL, clicks, clipboard,
// and Exit from the menu.
void driveMenuAndClicks() {
  NOTIFYICONDATAA added;
  if (!waitForIcon(added)) {
    check(false, "the icon is added");
    return;
  }
  check(added.cbSize == 520, "the record is registered at 520 bytes");
  check(added.uID == 100, "icon identifier 100");
  check(added.uFlags == (NIF_MESSAGE | NIF_ICON | NIF_TIP), "message, icon and tip flags");
  check(added.uCallbackMessage == 0x401, "callback message 0x401");
  check(added.hIcon != nullptr, "the image was loaded into an icon");
  check(std::strcmp(added.szTip, kTitle) == 0, "the tip is the title");
  const HWND window = added.hWnd;
  check(window != nullptr && window == FindWindowA("MyClass", nullptr),
        "the icon belongs to the window of class MyClass");
  check(!IsWindowVisible(window), "the window stays hidden");
  check(temporaryFolderEmpty(), "no temporary icon file once the icon is shown");

  checkMenu(rightClickMenu(window), kMenuWithoutLink, "before a link is set");
  SendMessageA(window, kCallbackMessage, 100, WM_LBUTTONUP);
  check(recorder::ShellCalls().empty(), "a left click without a link opens nothing");

  trayhost::SetURL("http://localhost:1111");
  const std::string link = "http://localhost:8765";
  trayhost::SetURL(link);
  checkMenu(rightClickMenu(window), kMenuWithLink, "after SetURL");

  check(putOnClipboard("something else"), "the test can fill the clipboard");
  SendMessageA(window, WM_COMMAND, 1002, 0);
  std::string copied;
  check(clipboardText(copied) && copied == link,
        "\"Copy Link to Clipboard\" leaves exactly the link on the clipboard, got \"" + copied +
            "\"");

  SendMessageA(window, kCallbackMessage, 100, WM_LBUTTONUP);
  SendMessageA(window, WM_COMMAND, 1001, 0);
  std::vector<recorder::ShellCall> opened = recorder::ShellCalls();
  check(opened.size() == 2, "a left click and the menu's open item each ask the shell once");
  for (const recorder::ShellCall& call : opened) {
    check(call.verb == "open" && call.file == link, "the shell opens the latest link");
    check(!call.hasParameters && !call.hasDirectory, "no parameters and no working folder");
    check(call.show == SW_SHOWNORMAL, "the default show mode");
  }

  SendMessageA(window, kCallbackMessage, 100, WM_MOUSEMOVE);
  SendMessageA(window, WM_COMMAND, 4242, 0);
  check(recorder::NotifyCalls().size() == 1 && recorder::ShellCalls().size() == 2,
        "other mouse messages and unknown commands do nothing");

  SendMessageA(window, WM_COMMAND, 1003, 0);
  checkRemoved(added);
}

// After the first loop has ended, SetURL is ignored: this loop shows no link. Its image is
// no icon file, so the icon has no picture but works. Destroying the window ends the loop.
void driveUnloadableImageAndDestroy() {
  NOTIFYICONDATAA added;
  if (!waitForIcon(added)) {
    check(false, "the icon is added");
    return;
  }
  check(added.hIcon == nullptr, "an image that cannot be loaded gives an icon without a picture");
  check(temporaryFolderEmpty(), "no temporary icon file once the icon is shown");
  checkMenu(rightClickMenu(added.hWnd), kMenuWithoutLink, "after a SetURL once the loop ended");
  SendMessageA(added.hWnd, kCallbackMessage, 100, WM_LBUTTONUP);
  check(recorder::ShellCalls().empty(), "the link set after the end is not opened");
  PostMessageA(added.hWnd, WM_CLOSE, 0, 0);
  checkRemoved(added);
}

// The temporary file is named but cannot be written: the icon has no picture, the file is
// gone, and Exit called from another thread ends the loop.
void driveUnwritableImageFile() {
  NOTIFYICONDATAA added;
  if (!waitForIcon(added)) {
    check(false, "the icon is added");
    return;
  }
  check(added.hIcon == nullptr, "an unwritable image file gives an icon without a picture");
  check(temporaryFolderEmpty(), "the unwritten temporary file is deleted");
  trayhost::Exit();
  checkRemoved(added);
}

void setTemporaryFolder(const std::string& folder) {
  SetEnvironmentVariableA("TMP", folder.c_str());
  SetEnvironmentVariableA("TEMP", folder.c_str());
}

}  // namespace

int main() {
  char base[MAX_PATH + 1];
  GetTempPathA(sizeof(base), base);
  temporaryFolder =
      std::string(base) + "brinmoor-trayhost-" + std::to_string(GetCurrentProcessId());
  CreateDirectoryA(temporaryFolder.c_str(), nullptr);
  setTemporaryFolder(temporaryFolder);

  loopEnded = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  const std::vector<unsigned char> icon = recorder::TestIcon(32, 0xff2080e0);

  trayhost::Exit();  // no loop yet: nothing to end

  scenario = "menu, clicks, clipboard, Exit";
  check(runLoop(icon, driveMenuAndClicks).ok(), "EnterLoop returns OK after Exit");
  trayhost::SetURL("http://localhost:9999");

  scenario = "unloadable image, destroyed window";
  check(runLoop({'n', 'o', 't', ' ', 'a', 'n', ' ', 'i', 'c', 'o', 'n'},
                driveUnloadableImageAndDestroy)
            .ok(),
        "EnterLoop returns OK after the window is destroyed");

  scenario = "unwritable image file";
  recorder::FailIconFileWrites(true);
  check(runLoop(icon, driveUnwritableImageFile).ok(), "EnterLoop returns OK after Exit()");
  recorder::FailIconFileWrites(false);

  scenario = "temporary folder too long";
  setTemporaryFolder("C:\\" + std::string(300, 'x'));
  recorder::ClearRecords();
  brinmoor::Status status = trayhost::EnterLoop(kTitle, icon);
  setTemporaryFolder(temporaryFolder);
  check(status.Is(trayhost::kNoTray), "EnterLoop returns the no-tray error");
  check(status.text().find("-skipTray") != std::string::npos,
        "the error tells the user to use -skipTray: " + status.text());
  check(recorder::NotifyCalls().empty(), "no icon is added");
  check(temporaryFolderEmpty(), "no temporary file is left");

  RemoveDirectoryA(temporaryFolder.c_str());
  std::printf("%d passed, %d failed\n", passed, failed);
  return failed == 0 ? 0 : 1;
}
