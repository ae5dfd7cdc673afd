// The disk operations of the local entry, each one step that either happens whole or reports the
// operating system's error with the path in its text ("mkdir /a/b: No such file or directory").
// The operating system is reached through platform/local_files.h; what is the local entry's own
// is here: the program's temporary names and the copying of a new content from its reader.
// Links are followed when reading metadata, never when removing: removing a link removes the
// link, not what it points to.
//
// Threading: every function may be called from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/reader.h"
#include "base/status.h"
#include "base/time_text.h"
#include "local/temp_files.h"
#include "platform/local_files.h"

namespace brinmoor::local {

// What the file system says about a path: its size, modification time (full precision) and
// whether it is a folder.
using Metadata = platform::FileMetadata;

// The path's metadata, or nothing when it cannot be read (missing, no access, a bad name).
std::optional<Metadata> ReadMetadata(const std::string& path);

// The names a folder holds (without "." and ".."), in the order the file system gives them.
Result<std::vector<std::string>> ReadNames(const std::string& folder);

// The file opened for reading, with the metadata of the opened file (platform::OpenedFile).
Result<std::unique_ptr<platform::OpenedFile>> OpenForReading(const std::string& path);

// The new content of a file, complete in a temporary file beside it with its modification time,
// waiting for the flush that makes it durable (platform::FlushFinished, shared with other
// replacements) and for Place. Dropped before it is placed, the temporary file is removed and the
// file is as it was. Its temporary name stays claimed (temp_files.h) until then.
class StagedReplacement {
 public:
  StagedReplacement(std::unique_ptr<TemporaryClaims> claims,
                    std::unique_ptr<platform::FileReplacement> replacement, std::string path);

  platform::FileReplacement& replacement() { return *replacement_; }

  // Once flushed: renames the content over the file. The folder holding the new name is flushed
  // before anything agreed on about the file is stored (syncer/name_flushes.h), once for all the
  // names it took meanwhile.
  Status Place();

 private:
  // The claim outlives the temporary file, which the replacement removes or renames.
  std::unique_ptr<TemporaryClaims> claims_;
  std::unique_ptr<platform::FileReplacement> replacement_;
  std::string path_;
};

// Makes the new content of `path` complete in a temporary file beside it, with `modified` as its
// modification time (the access time now), to be flushed and renamed over `path` after. An
// existing file's permission bits are kept. Fails with "short write" when the reader gives
// other than `size` bytes; on every failure `path` is left as it was and the temporary file is
// gone. The reader is read, not closed.
Result<StagedReplacement> StageReplacing(const std::string& path, base::Reader& reader,
                                         std::int64_t size, base::Time modified);

// Removes the path and everything below it; a path that is already gone counts as removed.
Status RemoveTree(const std::string& path);

// Creates one folder (permission bits 0777 before the umask); the parent must exist.
Status MakeFolder(const std::string& path);

// Renames `from` to `to`, refusing (with the OS's "File exists") to replace anything at `to`.
Status RenameNoReplace(const std::string& from, const std::string& to);

}  // namespace brinmoor::local
