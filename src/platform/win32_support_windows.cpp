#include "platform/os_error.h"
#include "platform/win32_support.h"

namespace brinmoor::platform {
namespace {

// Paths at least this long get the "\\?\" prefix: CreateDirectoryW's limit (MAX_PATH less room
// for an 8.3 file name) is the lowest of the file functions.
constexpr std::size_t kLongPath = MAX_PATH - 12;

}  // namespace

std::string Win32Message(DWORD err) {
  wchar_t* message = nullptr;
  DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, err, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), reinterpret_cast<wchar_t*>(&message),
      0, nullptr);
  std::string text = n > 0 && message != nullptr ? Utf8Text(std::wstring_view(message, n))
                                                 : "error " + std::to_string(err);
  if (message != nullptr) LocalFree(message);
  while (!text.empty() &&
         (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.')) {
    text.pop_back();
  }
  return text;
}

namespace {

bool isNotExist(DWORD err) {
  // ERROR_DIRECTORY (a file where a folder is expected) is ENOTDIR's counterpart.
  return err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND || err == ERROR_DIRECTORY;
}

}  // namespace

std::wstring WideText(std::string_view utf8) {
  if (utf8.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(),
                              static_cast<int>(utf8.size()), nullptr, 0);
  if (n <= 0) return {};
  std::wstring wide(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), static_cast<int>(utf8.size()),
                      wide.data(), n);
  return wide;
}

std::string Utf8Text(std::wstring_view wide) {
  if (wide.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0,
                              nullptr, nullptr);
  if (n <= 0) return {};
  std::string text(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), text.data(), n,
                      nullptr, nullptr);
  return text;
}

std::wstring WidePath(std::string_view path) {
  std::wstring wide = WideText(path);
  for (wchar_t& c : wide) {
    if (c == L'/') c = L'\\';
  }
  if (wide.size() < kLongPath || wide.starts_with(LR"(\\?\)")) return wide;
  // The prefix turns off the system's cleaning of the path, which the program's own path
  // functions have already done.
  bool drive = wide.size() >= 3 && wide[1] == L':' && wide[2] == L'\\';
  if (drive) return LR"(\\?\)" + wide;
  if (wide.starts_with(LR"(\\)")) return LR"(\\?\UNC\)" + wide.substr(2);
  return wide;
}

Status Win32Status(std::string_view op, std::string_view path, DWORD err) {
  std::string text(op);
  if (!path.empty()) {
    text += ' ';
    text += path;
  }
  text += ": ";
  text += Win32Message(err);
  return Status::Error(isNotExist(err) ? kNotExist : kOsError, std::move(text),
                       static_cast<int>(err));
}

}  // namespace brinmoor::platform
