#include "local/disk.h"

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

Result<StagedReplacement> StageReplacing(const std::string& path, base::Reader& reader,
                                         std::int64_t size, base::Time modified) {
  // Claimed until the temporary file has been renamed into place or removed, so a profile
  // starting to watch the folder meanwhile leaves it alone.
  auto claims = std::make_unique<TemporaryClaims>(platform::DirName(path));
  Result<std::unique_ptr<platform::FileReplacement>> replacement =
      platform::BeginReplacing(path, [&claims] { return claims->Claim(); });
  if (!replacement.ok()) return replacement.status();

  std::int64_t copied = 0;
  char buffer[64 * 1024];
  for (;;) {
    Result<std::size_t> got = reader.Read(buffer, sizeof buffer);
    if (!got.ok()) return got.status();
    if (*got == 0) break;
    if (Status s = (*replacement)->Write(buffer, *got); !s.ok()) return s;
    copied += static_cast<std::int64_t>(*got);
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
