// The program's temporary files on the disk: the ones this process is writing at the moment,
// and the removal of those that a write cut short by the end of a process (a SIGKILL, a power
// cut) left behind. A temporary file outlives its write only by such an end; nothing else ever
// reads it, so it is removed when a profile starts watching its folder.
//
// Two profiles may share a folder, so one may start watching it while the other writes there:
// a temporary file that this process is writing is never removed. Claiming a name and removing
// a file take one lock, so a removal never meets a write that has claimed its name.
//
// Threading: every function may be called from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace brinmoor::local {

// The temporary names one write claims in a folder (a name whose file exists already is given
// up and another claimed); they stay claimed until the object goes, which must be after the
// temporary file has been renamed into place or removed.
class TemporaryClaims {
 public:
  explicit TemporaryClaims(std::string folder);
  ~TemporaryClaims();
  TemporaryClaims(const TemporaryClaims&) = delete;
  TemporaryClaims& operator=(const TemporaryClaims&) = delete;

  // A fresh temporary name (a file name) in the folder, claimed for this write.
  std::string Claim();

 private:
  const std::string folder_;
  std::vector<std::string> paths_;
};

// Removes the program's temporary files directly inside `folderPath` (not below it) that no
// write of this process has claimed, and returns how many it removed. A file that cannot be
// removed is written to the activity log; a folder that cannot be listed removes nothing.
std::size_t RemoveStaleTemporaries(const std::string& folderPath);

}  // namespace brinmoor::local
