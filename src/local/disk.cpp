#include "local/disk.h"

#include <memory>

#include "local/temp_files.h"
#include "platform/file_path.h"
#include "platform/local_files.h"
#include "syncer/name_flushes.h"

namespace brinmoor::local {

std::optional<Metadata> ReadMetadata(const std::string& path) {
  return platform::ReadFileMetadata(path);
}

Result<std::vector<std::string>> ReadNames(const std::string& folder) {
  return platform::ReadFolderNames(folder);
}

Result<std::unique_ptr<platform::OpenedFile>> OpenForReading(const std::string& path) {
  return platform::OpenFileWithMetadata(path);
}

StagedReplacement::StagedReplacement(std::unique_ptr<TemporaryClaims> claims,
                                     std::unique_ptr<platform::FileReplacement> replacement,
                                     std::string path)
    : claims_(std::move(claims)), replacement_(std::move(replacement)), path_(std::move(path)) {}

Status StagedReplacement::Place() {
  if (Status s = replacement_->Place(); !s.ok()) return s;
  syncer::NoteNewName(platform::DirName(path_));
  return Status();
}

namespace {

constexpr std::size_t kSmallChunk = std::size_t{64} * 1024;
// Larger writes would make the page cache take larger blocks of memory, which on a machine
// whose memory is first touched then (a virtual machine) cost more than they save.
constexpr std::size_t kLargeChunk = std::size_t{256} * 1024;

}  // namespace

Result<StagedReplacement> StageReplacing(const std::string& path, base::Reader& reader,
                                         std::int64_t size, base::Time modified) {
  // Claimed until the temporary file has been renamed into place or removed, so a profile
  // starting to watch the folder meanwhile leaves it alone.
  auto claims = std::make_unique<TemporaryClaims>(platform::DirName(path));
  Result<std::unique_ptr<platform::FileReplacement>> replacement =
      platform::BeginReplacing(path, [&claims] { return claims->Claim(); });
  if (!replacement.ok()) return replacement.status();

  // Every write to a watched folder wakes each watcher of it, whatever the write's size, so a
  // large content goes to the disk in few large writes rather than in the pieces a reader gives.
  const std::size_t chunk =
      size > static_cast<std::int64_t>(kSmallChunk) ? kLargeChunk : kSmallChunk;
  const std::unique_ptr<char[]> buffer(new char[chunk]);
  std::int64_t copied = 0;
  std::size_t filled = 0;
  for (;;) {
    Result<std::size_t> got = reader.Read(buffer.get() + filled, chunk - filled);
    if (!got.ok()) return got.status();
    filled += *got;
    if (filled == chunk || (*got == 0 && filled > 0)) {
      if (Status s = (*replacement)->Write(buffer.get(), filled); !s.ok()) return s;
      copied += static_cast<std::int64_t>(filled);
      filled = 0;
    }
    if (*got == 0) break;
  }
  if (copied != size) return Status::Error("short write");
  if (Status s = (*replacement)->Finish(modified); !s.ok()) return s;
  return StagedReplacement(std::move(claims), std::move(*replacement), path);
}

Status RemoveTree(const std::string& path) {
  return platform::RemoveTree(path);
}

Status MakeFolder(const std::string& path) {
  return platform::MakeFolder(path);
}

Status RenameNoReplace(const std::string& from, const std::string& to) {
  return platform::RenameNoReplace(from, to);
}

}  // namespace brinmoor::local
