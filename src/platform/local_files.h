// Files and folders on the local disk, as the local entry uses them: metadata, folder listings,
// reading, replacing a file's content whole, removing a tree, making a folder and renaming
// without replacing. Each operation either happens whole or reports the operating system's error
// with the path in its text ("mkdir /a/b: No such file or directory"); a missing path is
// kNotExist. Links are followed when reading metadata, never when removing: removing a link
// removes the link, not what it points to.
//
// Threading: every function may be called from any thread; a FileReplacement is used by one
// thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/reader.h"
#include "base/status.h"
#include "base/time_text.h"

namespace brinmoor::platform {

// What the file system says about a path.
struct FileMetadata {
  std::int64_t size = 0;
  base::Time modified{};  // full precision
  bool isDir = false;
};

// The path's metadata, or nothing when it cannot be read (missing, no access, a bad name).
std::optional<FileMetadata> ReadFileMetadata(const std::string& path);

// The names a folder holds (without "." and ".."), in the order the file system gives them.
Result<std::vector<std::string>> ReadFolderNames(const std::string& folder);

// A file opened for reading that says what it reads: the size and time of the file it opened,
// taken through its handle, so a file changed or replaced in between cannot be mistaken for it.
// Content changed while it is read must never pass for the file as opened: once the reader has
// given the opened size, or reaches the end of the data, it looks at the file again, and a size
// or time that differ from the opening's fail that read with kChangedWhileRead ("read <path>:
// the file changed while it was read") instead of handing out its bytes.
class OpenedFile : public base::Reader {
 public:
  // What the file system said about the file as it was opened.
  virtual const FileMetadata& Opened() const = 0;
};

// A file's content changed while a reader read it.
inline constexpr ErrorKind kChangedWhileRead{"file changed while it was read"};

// The file opened for reading.
Result<std::unique_ptr<OpenedFile>> OpenFileWithMetadata(const std::string& path);

// The same, as a plain reader.
Result<std::unique_ptr<base::Reader>> OpenFileForReading(const std::string& path);

// The new content of a file, built in a temporary file beside it and moved over the file only
// when complete. Errors name the file being replaced, not the temporary one. Dropping the object
// before a successful Commit (or Place) removes the temporary file and leaves the file as it was.
class FileReplacement {
 public:
  virtual ~FileReplacement() = default;

  // Appends the bytes to the new content.
  virtual Status Write(const char* data, std::size_t n) = 0;

  // Gives the new content `modified` as its modification time (the access time now), flushes it
  // to the disk and moves it over the file. After a failure the file is as it was.
  Status Commit(base::Time modified);

  // Commit in its three steps, so that many replacements share one flush: Finish gives the
  // content its time and starts writing it out, FlushFinished makes the content of all of them
  // durable, and Place then moves each over its file. A content placed before its flush could
  // be found empty under the file's name after a crash.
  virtual Status Finish(base::Time modified) = 0;
  virtual Status Place() = 0;
};

// Makes the content of finished replacements (each made by BeginReplacing) durable. On Linux a
// flush of a file costs a flush of the disk's cache, about as much for a small file as for a
// large one, so several replacements share one flush of the file system they are on (syncfs);
// elsewhere each content was flushed when it was finished, and this only confirms it. A failure
// is the batch's: none of them may then be placed.
Status FlushFinished(const std::vector<FileReplacement*>& finished);

inline Status FileReplacement::Commit(base::Time modified) {
  if (Status s = Finish(modified); !s.ok()) return s;
  if (Status s = FlushFinished({this}); !s.ok()) return s;
  return Place();
}

// Starts replacing `path`: creates an empty temporary file in its folder, named by
// `newTemporaryName` (a file name, called again when the name is taken, a few times at most).
// An existing file's permission bits (on Windows: its read-only, hidden, system and not-indexed
// attributes) are carried over to the new content.
Result<std::unique_ptr<FileReplacement>> BeginReplacing(
    const std::string& path, const std::function<std::string()>& newTemporaryName);

// Removes the path and everything below it; a path that is already gone counts as removed.
Status RemoveTree(const std::string& path);

// Creates one folder (on Linux with permission bits 0777 before the umask); the parent must
// exist.
Status MakeFolder(const std::string& path);

// Renames `from` to `to`, refusing (with the operating system's "exists" error) to replace
// anything at `to`.
Status RenameNoReplace(const std::string& from, const std::string& to);

// Flushes the folder's own entries (the names renamed into it) to the disk, so a name given
// before the call survives a crash. On Windows the renames are written through as they are
// made, and this does nothing.
Status FlushFolder(const std::string& folder);

}  // namespace brinmoor::platform
