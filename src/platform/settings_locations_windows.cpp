/*
 * Looks up the settings folders from %APPDATA% and the profile of the user whose token the process
 * runs with. Both lookups ask the system for a size first, then fetch the wide text and convert it
 * to UTF-8.
 */
#include <userenv.h>
#include <windows.h>

#include <cwchar>
#include <string_view>
#include <vector>

#include "platform/settings_locations.h"
#include "platform/win32_support.h"

namespace brinmoor::platform {
namespace {

// The profile folder of the user this process runs as; empty when the user cannot be looked up.
std::string profileFolder() {
  HANDLE raw = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw)) return "";
  UniqueHandle token(raw);
  DWORD size = 0;
  // Called without a buffer only to learn the size, so its failure is expected; a size still at 0
  // means that the lookup itself failed.
  GetUserProfileDirectoryW(token.get(), nullptr, &size);
  if (size == 0) return "";
  std::wstring folder(size, L'\0');
  if (!GetUserProfileDirectoryW(token.get(), folder.data(), &size)) return "";
  // The size counted the terminating null, which must not stay in the text.
  folder.resize(std::wcslen(folder.c_str()));
  return Utf8Text(folder);
}

}  // namespace

std::string EnvironmentValue(std::string_view name) {
  std::wstring wideName = WideText(name);
  DWORD size = GetEnvironmentVariableW(wideName.c_str(), nullptr, 0);
  if (size == 0) return "";
  std::wstring value(size, L'\0');
  DWORD written = GetEnvironmentVariableW(wideName.c_str(), value.data(), size);
  // On success the count leaves out the terminator: a value of 4 characters gives size 5, then 4
  // written. A count of `size` or more means that the variable grew between the calls.
  if (written == 0 || written >= size) return "";
  value.resize(written);
  return Utf8Text(value);
}

std::vector<std::string> UserSettingsLocations() {
  std::string profile = profileFolder();
  if (profile.empty()) return {};
  return {EnvironmentValue("APPDATA"), profile};
}

std::vector<std::string> SystemSettingsLocations() {
  return {EnvironmentValue("APPDATA")};
}

}  // namespace brinmoor::platform
