#include <userenv.h>
#include <windows.h>

#include <cwchar>
#include <memory>
#include <string_view>
#include <vector>

#include "platform/settings_locations.h"

namespace brinmoor::platform {
namespace {

struct HandleCloser {
  void operator()(HANDLE h) const noexcept { CloseHandle(h); }
};
using UniqueHandle = std::unique_ptr<void, HandleCloser>;

std::wstring toWide(std::string_view text) {
  if (text.empty()) return {};
  int size =
      MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  if (size <= 0) return {};
  std::wstring wide(static_cast<std::size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), size);
  return wide;
}

std::string toUtf8(std::wstring_view wide) {
  if (wide.empty()) return {};
  int size = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0,
                                 nullptr, nullptr);
  if (size <= 0) return {};
  std::string text(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), text.data(), size,
                      nullptr, nullptr);
  return text;
}

// The profile folder of the user this process runs as; empty when the user cannot be looked up.
std::string profileFolder() {
  HANDLE raw = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw)) return "";
  UniqueHandle token(raw);
  DWORD size = 0;
  GetUserProfileDirectoryW(token.get(), nullptr, &size);
  if (size == 0) return "";
  std::wstring folder(size, L'\0');
  if (!GetUserProfileDirectoryW(token.get(), folder.data(), &size)) return "";
  folder.resize(std::wcslen(folder.c_str()));
  return toUtf8(folder);
}

}  // namespace

std::string EnvironmentValue(std::string_view name) {
  std::wstring wideName = toWide(name);
  DWORD size = GetEnvironmentVariableW(wideName.c_str(), nullptr, 0);
  if (size == 0) return "";
  std::wstring value(size, L'\0');
  DWORD written = GetEnvironmentVariableW(wideName.c_str(), value.data(), size);
  if (written == 0 || written >= size) return "";
  value.resize(written);
  return toUtf8(value);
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
