/*
 * Keeps a process-wide set of the full paths being written and clears leftovers around it. A write
 * claims names through an object whose destructor drops them all at once; the sweep lists a folder
 * first and then checks each temporary name against the set.
 */
#include "local/temp_files.h"

#include <mutex>
#include <optional>
#include <unordered_set>

#include "local/disk.h"
#include "local/temp_names.h"
#include "log/activity_log.h"
#include "platform/file_path.h"

namespace brinmoor::local {
namespace {

struct Claimed {
  std::mutex mu;
  std::unordered_set<std::string> paths;  // Guarded by mu.
};

// Never destroyed: writes may still run while the process ends.
Claimed& claimed() {
  static Claimed* registry = new Claimed;
  return *registry;
}

}  // namespace

TemporaryClaims::TemporaryClaims(std::string folder) : folder_(std::move(folder)) {}

TemporaryClaims::~TemporaryClaims() {
  std::lock_guard lock(claimed().mu);
  for (const std::string& path : paths_) claimed().paths.erase(path);
}

std::string TemporaryClaims::Claim() {
  std::string name = NewTemporaryName();
  std::string path = platform::JoinPath({folder_, name});
  std::lock_guard lock(claimed().mu);
  claimed().paths.insert(path);
  paths_.push_back(std::move(path));
  return name;
}

std::size_t RemoveStaleTemporaries(const std::string& folderPath) {
  Result<std::vector<std::string>> names = ReadNames(folderPath);
  if (!names.ok()) return 0;
  std::size_t removed = 0;
  for (const std::string& name : *names) {
    if (!IsTemporaryName(name)) continue;
    const std::string path = platform::JoinPath({folderPath, name});
    // A folder under such a name is not one of the program's files.
    std::optional<Metadata> info = ReadMetadata(path);
    // No metadata can mean the entry has gone since the listing, so it is passed over.
    if (!info || info->isDir) continue;
    Status gone;
    {
      // Held over both the check and the removal, so no write can claim the path between them.
      std::lock_guard lock(claimed().mu);
      if (claimed().paths.contains(path)) continue;
      gone = RemoveTree(path);
    }
    if (gone.ok()) {
      ++removed;
    } else {
      // Logged with the lock released, so claims don't wait for the log's store.
      log::New("Error removing the temporary file " + path + ": " + gone.text(), log::kLocal);
    }
  }
  return removed;
}

}  // namespace brinmoor::local
