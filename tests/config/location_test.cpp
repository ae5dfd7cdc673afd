/*
 * Checks the ordered list of candidate paths that StandardFileLocations builds from a relative
 * file name and the program's own path. Each table row sets environment variables through
 * ScopedEnv, calls the function and compares the whole vector, so order, length and empty entries
 * all count. The environment is shared by the whole process, so the guards put it back at the end
 * of each row and one row can't influence the next. The test exists once for Windows and once for
 * other systems, as their folder rules differ.
 */
#include "config/location.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <vector>

#include "platform/settings_locations.h"

namespace brinmoor::config {
namespace {

// Sets or clears one environment variable for the life of the object.
class ScopedEnv {
 public:
  // The old value is copied before the change, because setenv and unsetenv may invalidate the
  // pointer getenv returned. The name is kept as a bare pointer and must outlive the object.
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = getenv(name)) old_ = old;
    if (value) {
      setenv(name, value->c_str(), 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    // An empty old_ means the variable did not exist, which is not the same as existing with an
    // empty text, so it is removed again.
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

#ifdef _WIN32
TEST(StandardFileLocations, ListsUserThenSystemFoldersThenTheProgramsFolder) {
  // The user's profile folder comes from the account, not from the environment.
  const std::string profile = platform::EnvironmentValue("USERPROFILE");
  ASSERT_FALSE(profile.empty());
  struct Row {
    const char* name;
    std::optional<std::string> appData;
    const char* program;
    std::vector<std::string> want;
  } rows[] = {
      {"defaults",
       "C:\\Users\\u\\AppData\\Roaming",
       "C:\\Program Files\\Brinmoor\\brinmoor-sync.exe",
       {"C:\\Users\\u\\AppData\\Roaming\\brinmoor-sync\\settings.json",
        profile + "\\brinmoor-sync\\settings.json",
        "C:\\Users\\u\\AppData\\Roaming\\brinmoor-sync\\settings.json",
        "C:\\Program Files\\Brinmoor\\settings.json"}},
      {"program named with forward slashes",
       "C:\\Users\\u\\AppData\\Roaming",
       "C:/Tools/bm/brinmoor-sync.exe",
       {"C:\\Users\\u\\AppData\\Roaming\\brinmoor-sync\\settings.json",
        profile + "\\brinmoor-sync\\settings.json",
        "C:\\Users\\u\\AppData\\Roaming\\brinmoor-sync\\settings.json",
        "C:\\Tools\\bm\\settings.json"}},
      {"APPDATA unset leaves its two places empty",
       std::nullopt,
       "C:\\bm\\brinmoor-sync.exe",
       {"", profile + "\\brinmoor-sync\\settings.json", "", "C:\\bm\\settings.json"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ScopedEnv appData("APPDATA", row.appData);
    EXPECT_EQ(StandardFileLocations("brinmoor-sync/settings.json", row.program), row.want);
  }
}
#else
TEST(StandardFileLocations, ListsUserThenSystemFoldersThenTheProgramsFolder) {
  // The relative program path is resolved against this folder: in "bin/../brinmoor-sync" the first
  // two parts cancel out, leaving cwd + "/settings.json".
  const std::string cwd = std::filesystem::current_path().string();
  struct Row {
    const char* name;
    // nullopt unsets the variable, while "" sets it to an empty text; both must lead to /etc/xdg.
    std::optional<std::string> configHome, configDirs;
    const char* program;
    // From "/sys/a:relative:/sys/b/:" just two folders remain: the relative piece and the empty
    // one after the last colon are dropped, and the slash ending /sys/b/ is not doubled.
    std::vector<std::string> want;
  } rows[] = {
      {"defaults",
       std::nullopt,
       std::nullopt,
       "/opt/bm/bin/brinmoor-sync",
       {"/home/u/.config/brinmoor-sync/settings.json", "/home/u/brinmoor-sync/settings.json",
        "/etc/xdg/brinmoor-sync/settings.json", "/opt/bm/bin/settings.json"}},
      {"XDG folders given",
       "/x/conf",
       "/sys/a:relative:/sys/b/:",
       "/opt/bm/brinmoor-sync",
       {"/x/conf/brinmoor-sync/settings.json", "/home/u/brinmoor-sync/settings.json",
        "/sys/a/brinmoor-sync/settings.json", "/sys/b/brinmoor-sync/settings.json",
        "/opt/bm/settings.json"}},
      {"empty and relative XDG values count as unset",
       "relative/conf",
       "",
       "/opt/bm/brinmoor-sync",
       {"/home/u/.config/brinmoor-sync/settings.json", "/home/u/brinmoor-sync/settings.json",
        "/etc/xdg/brinmoor-sync/settings.json", "/opt/bm/settings.json"}},
      {"program started by a relative path",
       std::nullopt,
       std::nullopt,
       "bin/../brinmoor-sync",
       {"/home/u/.config/brinmoor-sync/settings.json", "/home/u/brinmoor-sync/settings.json",
        "/etc/xdg/brinmoor-sync/settings.json", cwd + "/settings.json"}},
  };
  ScopedEnv home("HOME", "/home/u");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ScopedEnv configHome("XDG_CONFIG_HOME", row.configHome);
    ScopedEnv configDirs("XDG_CONFIG_DIRS", row.configDirs);
    EXPECT_EQ(StandardFileLocations("brinmoor-sync/settings.json", row.program), row.want);
  }
}
#endif

}  // namespace
}  // namespace brinmoor::config
