/*
 * Builds the ordered list of places where a settings file may be, without checking whether any of
 * them exists.
 */
#include "config/location.h"

#include "platform/file_path.h"
#include "platform/settings_locations.h"

namespace brinmoor::config {

std::vector<std::string> StandardFileLocations(std::string_view cfgPath,
                                               std::string_view programPath) {
  std::vector<std::string> folders = platform::UserSettingsLocations();
  for (std::string& folder : platform::SystemSettingsLocations()) {
    folders.push_back(std::move(folder));
  }
  std::vector<std::string> candidates;
  candidates.reserve(folders.size() + 1);
  for (const std::string& folder : folders) {
    // An empty folder still takes its slot, so each candidate keeps the position of the folder it
    // came from.
    candidates.push_back(folder.empty() ? "" : platform::JoinPath({folder, cfgPath}));
  }
  std::string running = programPath.empty()
                            ? std::string(".")
                            : platform::AbsolutePath(platform::DirName(programPath));
  candidates.push_back(
      platform::JoinPath({running, platform::BaseName(platform::FromSlash(cfgPath))}));
  return candidates;
}

}  // namespace brinmoor::config
