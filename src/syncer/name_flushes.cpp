#include "syncer/name_flushes.h"

#include <mutex>
#include <optional>
#include <set>

#include "platform/local_files.h"

namespace brinmoor::syncer {

namespace {

struct NoteSet {
  std::mutex mu;
  std::set<std::string> folders;  // Guarded by mu.
};

// Never destroyed: writes may still run while the process ends.
NoteSet& notes() {
  static NoteSet* set = new NoteSet;
  return *set;
}

}  // namespace

void NoteNewName(const std::string& folder) {
  NoteSet& set = notes();
  std::lock_guard lock(set.mu);
  set.folders.insert(folder);
}

Status FlushNewNames() {
  NoteSet& set = notes();
  std::set<std::string> folders;
  {
    std::lock_guard lock(set.mu);
    folders.swap(set.folders);
  }
  Status first;
  for (const std::string& folder : folders) {
    Status flushed = platform::FlushFolder(folder);
    if (flushed.ok()) continue;
    // Gone since, or no longer a folder: none of the names it took is left to keep.
    if (std::optional<platform::FileMetadata> now = platform::ReadFileMetadata(folder);
        !now || !now->isDir) {
      continue;
    }
    if (first.ok()) first = flushed;
    std::lock_guard lock(set.mu);
    set.folders.insert(folder);
  }
  return first;
}

}  // namespace brinmoor::syncer
