/*
 * Asks the shell for the profile folder and converts its UTF-16 path to UTF-8, freeing the shell's
 * buffer on success and failure alike.
 */
#include <windows.h>
// shlobj.h needs windows.h first.
#include <shlobj.h>

#include <string>

#include "platform/current_user.h"

namespace brinmoor::platform {
namespace {

std::string utf8(const wchar_t* wide) {
  int n = WideCharToMultiByte(CP_UTF8, 0, wide, -1, nullptr, 0, nullptr, nullptr);
  // n counts the terminating null, so 0 is a failed conversion and 1 an empty string; "C:\Users"
  // gives 9 and a string of 8.
  if (n <= 1) return std::string();
  std::string out(static_cast<std::size_t>(n - 1), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide, -1, out.data(), n, nullptr, nullptr);
  return out;
}

}  // namespace

Result<std::string> CurrentUserHome() {
  PWSTR path = nullptr;
  HRESULT hr = SHGetKnownFolderPath(FOLDERID_Profile, 0, nullptr, &path);
  if (FAILED(hr)) {
    if (path != nullptr) CoTaskMemFree(path);
    return Status::Error("user: the profile folder of the current user cannot be found (error " +
                         std::to_string(static_cast<unsigned long>(hr)) + ")");
  }
  std::string home = utf8(path);
  CoTaskMemFree(path);
  return home;
}

}  // namespace brinmoor::platform
