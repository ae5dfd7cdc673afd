/*
 * Derives the settings folders from the XDG variables, $HOME and the password database. The user
 * list puts the configuration folder before the home folder; the system list keeps the order of
 * its variable. Relative entries are dropped, and the defaults step in where nothing usable
 * remains.
 */
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "platform/settings_locations.h"

namespace brinmoor::platform {
namespace {

// Relative folders in the XDG variables are invalid and ignored, as the base-directory rules say.
bool isAbsolute(std::string_view path) {
  return !path.empty() && path.front() == '/';
}

// $HOME when set, otherwise the user's entry in the password database; empty when neither
// knows the user.
std::string homeFolder() {
  std::string home = EnvironmentValue("HOME");
  if (!home.empty()) return home;
  long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when the system names no size; 16384 bytes then serve as a start.
  std::vector<char> buffer(hint > 0 ? static_cast<std::size_t>(hint) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  int rc;
  // ERANGE means that the entry did not fit. The buffer doubles until it does or has reached 1
  // MiB, which takes six rounds from 16384.
  while ((rc = getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found)) == ERANGE &&
         buffer.size() < (1u << 20)) {
    buffer.resize(buffer.size() * 2);
  }
  if (rc != 0 || found == nullptr || found->pw_dir == nullptr) return "";
  // `pw_dir` points into `buffer`, so the text is copied into the returned string before the
  // buffer goes.
  return found->pw_dir;
}

}  // namespace

std::string EnvironmentValue(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  return value ? value : "";
}

std::vector<std::string> UserSettingsLocations() {
  std::string home = homeFolder();
  std::vector<std::string> folders;
  std::string configHome = EnvironmentValue("XDG_CONFIG_HOME");
  // A relative $XDG_CONFIG_HOME is treated like an unset one and falls back to ~/.config.
  if (isAbsolute(configHome)) {
    folders.push_back(configHome);
  } else if (!home.empty()) {
    folders.push_back(home + "/.config");
  }
  if (!home.empty()) folders.push_back(home);
  return folders;
}

std::vector<std::string> SystemSettingsLocations() {
  std::string dirs = EnvironmentValue("XDG_CONFIG_DIRS");
  std::vector<std::string> folders;
  std::string_view rest = dirs;
  // For "/a::b:/c" the pieces are "/a", an empty one, "b" and "/c"; only "/a" and "/c" are kept.
  while (!rest.empty()) {
    std::size_t colon = rest.find(':');
    std::string_view folder = rest.substr(0, colon);
    if (isAbsolute(folder)) folders.emplace_back(folder);
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  // The default applies both when the variable is unset or empty and when none of its entries was
  // absolute.
  if (folders.empty()) folders.emplace_back("/etc/xdg");
  return folders;
}

}  // namespace brinmoor::platform
