#include "remote/remote_entry.h"

#include <algorithm>
#include <mutex>
#include <set>
#include <string_view>
#include <utility>

#include "base/path_text.h"
#include "base/text.h"
#include "brinmoorclient/error.h"
#include "log/activity_log.h"
#include "platform/local_time.h"
#include "remote/identifier.h"
#include "remote/ignore_set.h"
#include "remote/listing_store.h"
#include "remote/remote_poller.h"
#include "syncer/profile.h"

namespace brinmoor::remote {

namespace {

// Open hands out the entry itself; the reader holds the entry so it lives as long as the read.
class EntryReader final : public base::Reader {
 public:
  explicit EntryReader(std::shared_ptr<File> entry) : entry_(std::move(entry)) {}
  Result<std::size_t> Read(char* buffer, std::size_t n) override { return entry_->Read(buffer, n); }
  Status Close() override { return entry_->Close(); }

 private:
  std::shared_ptr<File> entry_;
};

// The modification time of a server record as the entry keeps it: to the nearest whole second,
// the way the local entry takes its own. A local copy written with the server's time then shows
// the same instant as the record it came from, also when the server sends fractions.
Result<base::Time> serverTime(const brinmoorclient::File& record) {
  Result<base::Time> modified = record.ModifiedTime();
  if (!modified) return modified.status();
  return base::NearestSecond(*modified);
}

// Server entries whose names no local file may have are skipped on every listing, but said
// once per folder and name: a folder is listed on every poll.
class SkippedNames {
 public:
  static SkippedNames& Program() {
    static auto* names = new SkippedNames;
    return *names;
  }

  // Whether this is the first time the entry is skipped.
  bool First(const std::string& folder, const std::string& name) {
    std::string key = folder;
    key += '\0';
    key += name;
    std::lock_guard lock(mu_);
    return said_.insert(std::move(key)).second;
  }

 private:
  std::mutex mu_;
  std::set<std::string> said_;  // Guarded by mu_.
};

// Closes the reader that Write took over; the earlier error, if any, is the result.
Status closeReader(base::Reader& reader, const Status& earlier) {
  Status closed = reader.Close();
  return earlier.ok() ? closed : earlier;
}

}  // namespace

File::File(Passkey, std::shared_ptr<const brinmoorclient::Client> client, std::string name,
           std::string fullUrl, std::string url)
    : client_(std::move(client)),
      name_(std::move(name)),
      fullUrl_(std::move(fullUrl)),
      url_(std::move(url)) {}

Result<std::shared_ptr<File>> File::New(std::shared_ptr<const brinmoorclient::Client> client,
                                        std::string filePath) {
  if (!client) return Status::Error("Can't retrieve a file with a nil client");
  std::replace(filePath.begin(), filePath.end(), '\\', '/');

  Result<brinmoorclient::File> record = client->GetFile(filePath);
  if (!record) {
    if (!brinmoorclient::IsNotFound(record.status())) return record.status();
    std::string id = FormIdentifier(*client, filePath);
    std::string name = base::BaseName(filePath, '/');
    return std::make_shared<File>(Passkey{}, std::move(client), std::move(name), std::move(id),
                                  std::move(filePath));
  }
  if (!record->client()) record->SetClient(client);
  return FromRecord(std::move(*record));
}

Result<std::shared_ptr<File>> File::FromRecord(brinmoorclient::File record) {
  Result<base::Time> modified = serverTime(record);
  if (!modified) return modified.status();
  std::shared_ptr<const brinmoorclient::Client> client = record.client();
  if (!client) return Status::Error("Can't retrieve a file with a nil client");
  std::string id = FormIdentifier(*client, record.URL);
  auto entry =
      std::make_shared<File>(Passkey{}, std::move(client), record.Name, std::move(id), record.URL);
  entry->modifiedTime_ = *modified;
  entry->file_ = std::move(record);
  entry->exists_ = true;
  return entry;
}

std::shared_ptr<File> File::FromStored(std::shared_ptr<const brinmoorclient::Client> client,
                                       std::string name, std::string fullUrl, std::string path,
                                       base::Time modified) {
  auto entry = std::make_shared<File>(Passkey{}, std::move(client), std::move(name),
                                      std::move(fullUrl), std::move(path));
  entry->modifiedTime_ = modified;
  return entry;
}

Result<std::vector<std::shared_ptr<File>>> File::Children() const {
  std::vector<std::shared_ptr<File>> children;
  if (!exists_ || !file_ || !file_->IsDir) return children;
  Result<std::vector<brinmoorclient::File>> records = file_->Children();
  if (!records) return records.status();
  children.reserve(records->size());
  for (brinmoorclient::File& record : *records) {
    // A NUL would end the name where the local disk reads it, so "nu\0l.txt" would be written
    // as "nu"; the other control bytes are never meant either.
    if (base::HasControlByte(record.Name) || base::HasControlByte(record.URL)) {
      if (SkippedNames::Program().First(fullUrl_, record.Name)) {
        log::New("Skipped the server entry \"" + base::EscapeControlBytes(record.Name) + "\" in " +
                     url_ + ": its name holds a control character",
                 log::kRemote);
      }
      continue;
    }
    if (!record.client()) record.SetClient(client_);
    Result<std::shared_ptr<File>> child = FromRecord(std::move(record));
    if (!child) return child.status();
    children.push_back(std::move(*child));
  }
  return children;
}

Result<std::vector<std::shared_ptr<syncer::Syncer>>> File::List() const {
  Result<std::vector<std::shared_ptr<File>>> children = Children();
  if (!children) return children.status();
  return std::vector<std::shared_ptr<syncer::Syncer>>(children->begin(), children->end());
}

Result<std::vector<std::shared_ptr<syncer::Syncer>>> File::ListToCompare() const {
  Result<std::vector<std::shared_ptr<File>>> children = Children();
  if (!children) return children.status();
  if (Status written = writeListing(*this, *children); !written.ok()) return written;
  return std::vector<std::shared_ptr<syncer::Syncer>>(children->begin(), children->end());
}

std::shared_ptr<syncer::Syncer> File::Absent(const std::string& name) const {
  std::string path = url_ + (url_.ends_with('/') ? "" : "/") + name;
  std::string id = FormIdentifier(*client_, path);
  return std::make_shared<File>(Passkey{}, client_, name, std::move(id), std::move(path));
}

Result<syncer::Listing> File::WatchAndList(const std::shared_ptr<syncer::Profile>& profile) {
  return watchAndList(*this, profile);
}

base::Time File::Modified() const {
  if (!exists_ || IsDir()) return base::Time{};
  return modifiedTime_;
}

Result<std::unique_ptr<base::Reader>> File::Open() {
  return std::unique_ptr<base::Reader>(std::make_unique<EntryReader>(shared_from_this()));
}

Result<std::size_t> File::Read(char* buffer, std::size_t n) {
  if (!exists_ || !file_) {
    return Status::Error("Can't read file " + fullUrl_ + " , because it doesn't exist.");
  }
  return file_->Read(buffer, n);
}

Status File::Close() {
  if (!exists_ || !file_) {
    return Status::Error("Can't close file " + fullUrl_ + " , because it doesn't exist.");
  }
  return file_->Close();
}

std::string File::Path(const syncer::Profile& profile) const {
  if (!profile.Remote || fullUrl_ == profile.Remote->ID()) return url_;
  const std::string root = profile.Remote->Path(profile);
  if (url_.starts_with(root)) return url_.substr(root.size());
  return url_;
}

Status File::Write(std::unique_ptr<base::Reader> reader, std::int64_t size, base::Time modified) {
  if (IsDir())
    return closeReader(*reader, Status::Error("Can't write a directory with this method"));
  IgnoreWhile ignored(fullUrl_);
  return closeReader(*reader, upload(*reader, size, modified));
}

Status File::upload(base::Reader& reader, std::int64_t size, base::Time modified) {
  bool removedOld = false;
  if (exists_ && file_) {
    Status deleted = file_->Delete();
    if (!deleted.ok() && !brinmoorclient::IsNotFound(deleted)) return deleted;
    // Gone already (not-found) counts the same: the upload below is what brings it back.
    removedOld = true;
  }

  brinmoorclient::File folder(client_);
  folder.URL = base::DirName(url_, '/');
  folder.Name = base::BaseName(folder.URL, '/');
  folder.IsDir = true;
  Result<brinmoorclient::File> uploaded =
      client_->UploadFromReader(name_, reader, size, brinmoorclient::ZonedTime(modified), folder);
  if (!uploaded) {
    // The old copy is gone and the new one did not arrive: a pass that misses the file must
    // not take that for a removal by someone else, or the local file would be deleted too.
    if (removedOld) ownRemovals().add(fullUrl_);
    return uploaded.status();
  }
  ownRemovals().remove(fullUrl_);
  if (!uploaded->client()) uploaded->SetClient(client_);
  // The snapshot is the new file now: its size and its time alike (the server's record of the
  // time where it gives one that reads, otherwise the time written).
  Result<base::Time> uploadedTime = uploaded->ModifiedTime();
  modifiedTime_ = uploadedTime.ok() ? *uploadedTime : modified;
  file_ = std::move(*uploaded);
  exists_ = true;
  deleted_.store(false);
  return Status();
}

Status File::Delete() {
  if (!exists_ || !file_) return Status();
  IgnoreWhile ignored(fullUrl_);
  if (file_->IsDir) {
    if (Status stopped = stopMonitor(*this, nullptr); !stopped.ok()) return stopped;
  }
  Status deleted = file_->Delete();
  if (!deleted.ok() && !brinmoorclient::IsNotFound(deleted)) return deleted;
  return Status();
}

Status File::Rename() {
  if (!exists_ || !file_) return Status::Error("Can't Rename / Move a file which doesn't exist!");
  if (file_->IsDir) return Status::Error("Can't call rename on a directory");
  IgnoreWhile ignored(fullUrl_);
  const std::string& url = file_->URL;
  const std::size_t lastSlash = url.rfind('/');
  const std::size_t nameStart = lastSlash == std::string::npos ? 0 : lastSlash + 1;
  std::size_t dot = url.rfind('.');
  if (dot == std::string::npos || dot < nameStart) dot = url.size();
  const std::string moved =
      url.substr(0, dot) + platform::RenameStamp(base::Now()) + url.substr(dot);
  Status renamed = file_->Move(moved);
  if (!renamed.ok()) return renamed;
  // The newer version takes this name next; until then its absence is no removal to pass on.
  ownRemovals().add(fullUrl_);
  exists_ = false;
  file_.reset();
  modifiedTime_ = base::Time{};
  return renamed;
}

Result<std::shared_ptr<syncer::Syncer>> File::CreateDir() {
  IgnoreWhile ignored(fullUrl_);
  Status created = client_->NewFolder(url_);
  if (!created.ok() && created.text().find("Folder already exists") == std::string::npos) {
    return created;
  }
  Result<std::shared_ptr<File>> made = New(client_, url_);
  if (!made) return made.status();
  return std::shared_ptr<syncer::Syncer>(std::move(*made));
}

Status File::StartMonitor(const std::shared_ptr<syncer::Profile>& profile) {
  return startMonitor(*this, profile);
}

Status File::StopMonitor(const std::shared_ptr<syncer::Profile>& profile) {
  return stopMonitor(*this, profile.get());
}

Result<syncer::EntryState> File::Current() const {
  Result<brinmoorclient::File> record = client_->GetFile(url_);
  if (!record) {
    if (brinmoorclient::IsNotFound(record.status())) return syncer::EntryState{};
    return record.status();
  }
  Result<base::Time> modified = serverTime(*record);
  if (!modified) return modified.status();
  return syncer::EntryState{true, record->IsDir, record->Size,
                            record->IsDir ? base::Time{} : *modified};
}

std::string File::FolderID() const {
  const std::size_t slash = fullUrl_.rfind('/');
  return slash == std::string::npos ? std::string() : fullUrl_.substr(0, slash);
}

Result<std::map<std::string, syncer::EntryState>> File::FolderStates() const {
  brinmoorclient::File folder(client_);
  folder.URL = base::DirName(url_, '/');
  folder.IsDir = true;
  std::map<std::string, syncer::EntryState> states;
  Result<std::vector<brinmoorclient::File>> records = folder.Children();
  if (!records) {
    if (brinmoorclient::IsNotFound(records.status())) return states;
    return records.status();
  }
  for (const brinmoorclient::File& record : *records) {
    Result<base::Time> modified = serverTime(record);
    if (!modified) return modified.status();
    states[record.Name] = syncer::EntryState{true, record.IsDir, record.Size,
                                             record.IsDir ? base::Time{} : *modified};
  }
  return states;
}

}  // namespace brinmoor::remote
