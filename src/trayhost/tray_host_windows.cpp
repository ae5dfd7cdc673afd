// Windows host: a hidden window receives the notification icon's callbacks and the menu's
// commands. The window, the icon and every window-side function below live on the thread
// that called EnterLoop; only the link is shared with other threads, under urlLock.
#include <windows.h>
// windows.h first: shellapi.h relies on its types.
#include <shellapi.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <memory>
#include <string>
#include <type_traits>

#include "trayhost/tray_host.h"

namespace brinmoor::trayhost {
namespace {

constexpr UINT kIconId = 100;
constexpr UINT kCallbackMessage = WM_USER + 1;
// Posted by SetStatus and Notify: the loop's thread shows what they left under noticeLock.
constexpr UINT kStatusMessage = WM_USER + 2;
constexpr UINT kNoticeMessage = WM_USER + 3;
constexpr UINT kOpenCommand = 1001;
constexpr UINT kCopyCommand = 1002;
constexpr UINT kExitCommand = 1003;
constexpr int kIconPixels = 64;
constexpr DWORD kTempPathChars = 261;
constexpr std::size_t kTitleChars = 64;

// The record is registered in its ANSI form up to and including guidItem, the size every
// shell since Vista accepts.
constexpr DWORD kNotifyIconDataSize = 520;
static_assert(offsetof(NOTIFYICONDATAA, guidItem) + sizeof(GUID) == kNotifyIconDataSize);

class ReadLock {
 public:
  explicit ReadLock(SRWLOCK& lock) : lock_(lock) { AcquireSRWLockShared(&lock_); }
  ~ReadLock() { ReleaseSRWLockShared(&lock_); }
  ReadLock(const ReadLock&) = delete;
  ReadLock& operator=(const ReadLock&) = delete;

 private:
  SRWLOCK& lock_;
};

class WriteLock {
 public:
  explicit WriteLock(SRWLOCK& lock) : lock_(lock) { AcquireSRWLockExclusive(&lock_); }
  ~WriteLock() { ReleaseSRWLockExclusive(&lock_); }
  WriteLock(const WriteLock&) = delete;
  WriteLock& operator=(const WriteLock&) = delete;

 private:
  SRWLOCK& lock_;
};

struct IconDeleter {
  void operator()(HICON icon) const noexcept { DestroyIcon(icon); }
};
using IconHandle = std::unique_ptr<std::remove_pointer_t<HICON>, IconDeleter>;

struct MenuDeleter {
  void operator()(HMENU menu) const noexcept { DestroyMenu(menu); }
};
using MenuHandle = std::unique_ptr<std::remove_pointer_t<HMENU>, MenuDeleter>;

// The platform creates the temporary file when it names it; this removes it on every path,
// whether or not it could be written or loaded.
class TempFileRemover {
 public:
  explicit TempFileRemover(const char* path) : path_(path) {}
  ~TempFileRemover() { std::remove(path_); }
  TempFileRemover(const TempFileRemover&) = delete;
  TempFileRemover& operator=(const TempFileRemover&) = delete;

 private:
  const char* path_;
};

// The link, shared between SetURL's callers and the loop's thread.
SRWLOCK urlLock = SRWLOCK_INIT;
std::unique_ptr<char[]> urlPtr;  // Guarded by urlLock.
std::string openLinkText;        // Guarded by urlLock; what Open opens.
std::atomic<bool> isExiting{false};

// The status line and the notice to show, shared between their callers and the loop's thread.
SRWLOCK noticeLock = SRWLOCK_INIT;
std::string statusText;     // Guarded by noticeLock.
std::string noticeSummary;  // Guarded by noticeLock.
std::string noticeBody;     // Guarded by noticeLock.

// The hidden window while the loop runs, so that Exit from another thread can reach it.
std::atomic<HWND> loopWindow{nullptr};

Status noTray(const char* reason) {
  return Status::Error(kNoTray, std::string("The tray icon cannot be shown: ") + reason +
                                    ". Start the program with -skipTray to run without it.");
}

// The window side. Everything here except set_url runs on the loop's thread only.
namespace window {

const char* url = nullptr;  // Guarded by urlLock.
std::unique_ptr<wchar_t[]> titleWide;
wchar_t szTitle[kTitleChars];
char szWindowClass[128];
HINSTANCE hInst;
NOTIFYICONDATAA nid;
bool iconShown = false;
// Whether the message loop runs; a window destroyed after it has ended posts no quit
// message, which would end the next loop at once.
bool looping = false;

void set_url(const char* link) {
  url = link;
}

void Exit() {
  if (iconShown) {
    Shell_NotifyIconA(NIM_DELETE, &nid);
    iconShown = false;
  }
  PostQuitMessage(0);
}

void OpenInBrowser() {
  std::string link;
  {
    ReadLock lock(urlLock);
    // Without a link there is nothing to open; the shell is not asked to open no address.
    if (url == nullptr) return;
    link = openLinkText.empty() ? std::string(url) : openLinkText;
  }
  ShellExecuteA(nullptr, "open", link.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
}

void copyToClipboard() {
  HGLOBAL block;
  {
    ReadLock lock(urlLock);
    if (url == nullptr) return;
    const std::size_t bytes = std::strlen(url) + 1;
    block = GlobalAlloc(GMEM_MOVEABLE, bytes);
    if (block == nullptr) return;
    void* target = GlobalLock(block);
    if (target == nullptr) {
      GlobalFree(block);
      return;
    }
    std::memcpy(target, url, bytes);
    GlobalUnlock(block);
  }
  if (!OpenClipboard(nullptr)) {
    GlobalFree(block);
    return;
  }
  EmptyClipboard();
  // Once handed over the block belongs to the clipboard; a refused one is still ours.
  if (SetClipboardData(CF_TEXT, block) == nullptr) GlobalFree(block);
  CloseClipboard();
}

void ShowMenu(HWND hWnd) {
  POINT cursor{};
  GetCursorPos(&cursor);
  MenuHandle menu(CreatePopupMenu());
  if (!menu) return;
  AppendMenuW(menu.get(), MF_STRING | MF_GRAYED, kOpenCommand, titleWide.get());
  bool linked;
  {
    ReadLock lock(urlLock);
    linked = url != nullptr;
  }
  if (linked) {
    AppendMenuW(menu.get(), MF_SEPARATOR, 0, nullptr);
    AppendMenuW(menu.get(), MF_STRING, kOpenCommand, L"Open Brinmoor-Sync in Browser");
    AppendMenuW(menu.get(), MF_STRING, kCopyCommand, L"Copy Link to Clipboard");
  }
  AppendMenuW(menu.get(), MF_SEPARATOR, 0, nullptr);
  AppendMenuW(menu.get(), MF_STRING, kExitCommand, L"Exit");
  // Without the foreground the menu would not close when the user clicks elsewhere.
  SetForegroundWindow(hWnd);
  TrackPopupMenu(menu.get(), TPM_LEFTALIGN | TPM_BOTTOMALIGN | TPM_LEFTBUTTON, cursor.x, cursor.y,
                 0, hWnd, nullptr);
  // A message after the menu lets the shell hand the foreground back; otherwise the next
  // click on the icon can leave the menu hanging.
  PostMessageA(hWnd, WM_NULL, 0, 0);
}

// The tooltip: the title, and the status line below it.
void ShowStatus() {
  if (!iconShown) return;
  std::string tip;
  {
    ReadLock lock(noticeLock);
    tip = statusText;
  }
  std::string title(nid.szTip, strnlen(nid.szTip, sizeof(nid.szTip)));
  const std::size_t line = title.find('\n');
  if (line != std::string::npos) title.resize(line);
  if (!tip.empty()) title += "\n" + tip;
  std::memset(nid.szTip, 0, sizeof(nid.szTip));
  std::strncpy(nid.szTip, title.c_str(), sizeof(nid.szTip) - 1);
  nid.uFlags = NIF_TIP;
  Shell_NotifyIconA(NIM_MODIFY, &nid);
}

// The notice as the icon's balloon.
void ShowNotice() {
  if (!iconShown) return;
  {
    ReadLock lock(noticeLock);
    std::memset(nid.szInfoTitle, 0, sizeof(nid.szInfoTitle));
    std::memset(nid.szInfo, 0, sizeof(nid.szInfo));
    std::strncpy(nid.szInfoTitle, noticeSummary.c_str(), sizeof(nid.szInfoTitle) - 1);
    std::strncpy(nid.szInfo, noticeBody.c_str(), sizeof(nid.szInfo) - 1);
  }
  nid.uFlags = NIF_INFO;
  nid.dwInfoFlags = NIIF_INFO;
  Shell_NotifyIconA(NIM_MODIFY, &nid);
}

LRESULT CALLBACK WndProc(HWND hWnd, UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case kStatusMessage:
      ShowStatus();
      return 0;
    case kNoticeMessage:
      ShowNotice();
      return 0;
    case WM_COMMAND:
      switch (LOWORD(wParam)) {
        case kCopyCommand:
          copyToClipboard();
          break;
        case kExitCommand:
          Exit();
          break;
        case kOpenCommand:
          OpenInBrowser();
          break;
        default:
          break;
      }
      return 0;
    case kCallbackMessage:
      if (lParam == WM_LBUTTONUP) {
        OpenInBrowser();
        return 0;
      }
      if (lParam == WM_RBUTTONUP) {
        ShowMenu(hWnd);
        return 0;
      }
      break;
    case WM_DESTROY:
      if (looping) Exit();
      return 0;
    default:
      break;
  }
  return DefWindowProcA(hWnd, message, wParam, lParam);
}

ATOM MyRegisterClass(HINSTANCE hInstance) {
  WNDCLASSEXA wcex{};
  wcex.cbSize = sizeof(WNDCLASSEXA);
  wcex.style = CS_HREDRAW | CS_VREDRAW;
  wcex.lpfnWndProc = WndProc;
  wcex.cbClsExtra = 0;
  wcex.cbWndExtra = 0;
  wcex.hInstance = hInstance;
  wcex.hIcon = LoadIconA(nullptr, IDI_APPLICATION);
  wcex.hCursor = LoadCursorA(nullptr, IDC_ARROW);
  wcex.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
  wcex.lpszMenuName = nullptr;
  wcex.lpszClassName = szWindowClass;
  wcex.hIconSm = LoadIconA(nullptr, IDI_APPLICATION);
  // A second loop in the same process finds the class registered already, which is fine.
  return RegisterClassExA(&wcex);
}

HWND InitInstance(HINSTANCE hInstance, int nCmdShow) {
  HWND hWnd = CreateWindowExA(0, szWindowClass, "", WS_OVERLAPPEDWINDOW, CW_USEDEFAULT, 0,
                              CW_USEDEFAULT, 0, nullptr, nullptr, hInstance, nullptr);
  if (hWnd == nullptr) return nullptr;
  ShowWindow(hWnd, nCmdShow);
  UpdateWindow(hWnd);
  return hWnd;
}

bool writeAll(const char* path, const unsigned char* bytes, std::uint32_t count) {
  std::FILE* file = std::fopen(path, "wb");
  if (file == nullptr) return false;
  bool written = std::fwrite(bytes, 1, count, file) == count;
  written = std::fclose(file) == 0 && written;
  return written;
}

// Writes the image to the named temporary file, loads it and deletes the file. A file that
// cannot be written or an image that cannot be loaded gives no icon handle: the icon is then
// registered without an image.
IconHandle iconFromFile(const char* path, const unsigned char* bytes, std::uint32_t count) {
  TempFileRemover remover(path);
  if (!writeAll(path, bytes, count)) return nullptr;
  return IconHandle(static_cast<HICON>(
      LoadImageA(nullptr, path, IMAGE_ICON, kIconPixels, kIconPixels, LR_LOADFROMFILE)));
}

Status native_loop(const char* title, const unsigned char* image, std::uint32_t imageSize) {
  hInst = GetModuleHandleA(nullptr);

  const std::size_t titleLength = std::strlen(title);
  titleWide = std::make_unique<wchar_t[]>(titleLength + 1);
  if (std::mbstowcs(titleWide.get(), title, titleLength + 1) == static_cast<std::size_t>(-1)) {
    titleWide[0] = L'\0';
  }
  std::wcsncpy(szTitle, titleWide.get(), kTitleChars - 1);
  szTitle[kTitleChars - 1] = L'\0';
  std::strcpy(szWindowClass, "MyClass");

  MyRegisterClass(hInst);
  HWND hWnd = InitInstance(hInst, SW_HIDE);
  if (hWnd == nullptr) return noTray("its hidden window could not be created");
  // Runs last, after the loop has ended, so that its destroy message ends nothing.
  struct WindowCloser {
    HWND hWnd;
    ~WindowCloser() {
      looping = false;
      loopWindow = nullptr;
      DestroyWindow(hWnd);
    }
  } closer{hWnd};
  // Exit called while the icon is being set up is queued and ends the loop as it starts.
  loopWindow = hWnd;

  char tempFolder[kTempPathChars];
  const DWORD folderLength = GetTempPathA(kTempPathChars, tempFolder);
  if (folderLength == 0 || folderLength >= kTempPathChars) {
    return noTray("no temporary folder is available for its image");
  }
  char tempFile[MAX_PATH];
  if (GetTempFileNameA(tempFolder, "_tmpicon", 0, tempFile) == 0) {
    return noTray("no temporary file could be created for its image");
  }
  IconHandle icon = iconFromFile(tempFile, image, imageSize);

  nid = NOTIFYICONDATAA{};
  nid.cbSize = kNotifyIconDataSize;
  nid.hWnd = hWnd;
  nid.uID = kIconId;
  nid.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
  nid.uCallbackMessage = kCallbackMessage;
  nid.hIcon = icon.get();
  std::strncpy(nid.szTip, title, sizeof(nid.szTip) - 1);
  Shell_NotifyIconA(NIM_ADD, &nid);
  iconShown = true;

  looping = true;
  MSG msg;
  while (GetMessageA(&msg, nullptr, 0, 0) > 0) {
    TranslateMessage(&msg);
    DispatchMessageA(&msg);
  }
  looping = false;
  // A loop ended by anything other than Exit still takes its icon away.
  if (iconShown) {
    Shell_NotifyIconA(NIM_DELETE, &nid);
    iconShown = false;
  }
  return {};
}

}  // namespace window
}  // namespace

Status EnterLoop(const std::string& title, const std::vector<unsigned char>& iconData) {
  const std::string titleCopy = title;
  const std::vector<unsigned char> imageCopy = iconData;
  Status status = window::native_loop(titleCopy.c_str(), imageCopy.data(),
                                      static_cast<std::uint32_t>(imageCopy.size()));
  std::unique_ptr<char[]> lastLink;
  {
    WriteLock lock(urlLock);
    isExiting = true;
    lastLink = std::move(urlPtr);
    openLinkText.clear();
    window::set_url(nullptr);
  }
  return status;
}

void SetURL(const std::string& url) {
  SetURL(url, url);
}

void SetURL(const std::string& url, const std::string& openUrl) {
  if (isExiting) return;
  auto copy = std::make_unique<char[]>(url.size() + 1);
  std::memcpy(copy.get(), url.c_str(), url.size() + 1);
  std::unique_ptr<char[]> previous;
  {
    WriteLock lock(urlLock);
    if (isExiting) return;
    previous = std::move(urlPtr);
    urlPtr = std::move(copy);
    openLinkText = openUrl;
    window::set_url(urlPtr.get());
  }
}

void SetStatus(const std::string& status) {
  if (isExiting) return;
  {
    WriteLock lock(noticeLock);
    statusText = status;
  }
  if (HWND hWnd = loopWindow.load()) PostMessageA(hWnd, kStatusMessage, 0, 0);
}

void Notify(const std::string& summary, const std::string& body) {
  HWND hWnd = loopWindow.load();
  if (hWnd == nullptr || isExiting) return;
  {
    WriteLock lock(noticeLock);
    noticeSummary = summary;
    noticeBody = body;
  }
  PostMessageA(hWnd, kNoticeMessage, 0, 0);
}

void Exit() {
  if (HWND hWnd = loopWindow.load()) PostMessageA(hWnd, WM_COMMAND, kExitCommand, 0);
}

}  // namespace brinmoor::trayhost
