// The remote entry: a file or folder on the server as a Syncer, so the sync engine compares and
// copies it exactly as it does a local one. It wraps the server's record of the path (or the
// knowledge that there is none) and carries each operation out as requests through the Client
// it was made with.
//
// While Write, Delete, Rename or CreateDir changes the server, the entry's identifier stands in
// the ignore set (ignore_set.h), so a poll running at that moment does not report the program's
// own change back to it. Watching folders (StartMonitor, StopMonitor) is the poller's business
// (remote_poller.h).
//
// Threading: an entry has no lock and is used by one task at a time; entries are cheap and each
// task makes its own with New. The identity (ID, URL, Name) never changes after construction.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/reader.h"
#include "base/status.h"
#include "base/time_text.h"
#include "brinmoorclient/client.h"
#include "brinmoorclient/file.h"
#include "syncer/syncer.h"

namespace brinmoor::remote {

class File final : public syncer::Syncer,
                   public base::Reader,
                   public std::enable_shared_from_this<File> {
  struct Passkey {};

 public:
  // The entry for the server file path `filePath` (backslashes count as slashes), with one
  // metadata request. A path the server does not know gives an entry that does not exist, which
  // stands for a file that can be created. Fails with "Can't retrieve a file with a nil client"
  // without a client, and with the server's or the transport's error otherwise.
  static Result<std::shared_ptr<File>> New(std::shared_ptr<const brinmoorclient::Client> client,
                                           std::string filePath);

  // The entry of a server record, as a folder listing gives it. Fails when the record's
  // modification time does not parse.
  static Result<std::shared_ptr<File>> FromRecord(brinmoorclient::File record);

  // An entry read back from a stored listing: it has no server record and does not exist; its
  // modification time is the one recorded.
  static std::shared_ptr<File> FromStored(std::shared_ptr<const brinmoorclient::Client> client,
                                          std::string name, std::string fullUrl, std::string path,
                                          base::Time modified);

  File(Passkey, std::shared_ptr<const brinmoorclient::Client> client, std::string name,
       std::string fullUrl, std::string url);

  // The connection through which the entry was made; all its requests use it.
  const std::shared_ptr<const brinmoorclient::Client>& Client() const { return client_; }

  // The last element of the path.
  std::string Name() const override { return name_; }
  // The identifier (identifier.h).
  const std::string& FullURL() const { return fullUrl_; }
  // The file path on the server, for example /v1/file/docs/report.txt.
  const std::string& URL() const { return url_; }
  // The server's modification time when the entry was made, to the nearest whole second (a
  // half second going up), as the local side takes its times; the zero time when it did not
  // exist. Unlike Modified, a folder keeps its time here.
  base::Time ModifiedTime() const { return modifiedTime_; }

  // The entries of a folder, in the server's order; a file or a missing entry has none. One
  // listing request.
  Result<std::vector<std::shared_ptr<File>>> Children() const;

  // Syncer.
  Result<std::shared_ptr<syncer::Syncer>> CreateDir() override;
  Status Delete() override;
  bool Deleted() const override { return deleted_.load(); }
  void SetDeleted(bool deleted) override { deleted_.store(deleted); }
  bool Exists() const override { return exists_; }
  std::string ID() const override { return fullUrl_; }
  bool IsDir() const override { return exists_ && file_ && file_->IsDir; }
  base::Time Modified() const override;
  // The entry itself as the stream to read.
  Result<std::unique_ptr<base::Reader>> Open() override;
  std::string Path(const syncer::Profile& profile) const override;
  Status Rename() override;
  std::int64_t Size() const override { return exists_ && file_ ? file_->Size : 0; }
  Status StartMonitor(const std::shared_ptr<syncer::Profile>& profile) override;
  Status StopMonitor(const std::shared_ptr<syncer::Profile>& profile) override;
  Status Write(std::unique_ptr<base::Reader> reader, std::int64_t size,
               base::Time modified) override;
  Result<syncer::EntryState> Current() const override;
  // The identifier of the folder that holds the entry; its entries' states with one listing.
  std::string FolderID() const override;
  Result<std::map<std::string, syncer::EntryState>> FolderStates() const override;
  Result<syncer::Listing> WatchAndList(const std::shared_ptr<syncer::Profile>& profile) override;
  Result<std::vector<std::shared_ptr<syncer::Syncer>>> List() const override;
  Result<std::vector<std::shared_ptr<syncer::Syncer>>> ListToCompare() const override;
  std::shared_ptr<syncer::Syncer> Absent(const std::string& name) const override;

  // Reader: the download of the server record. Fails with "Can't read file %s , because it
  // doesn't exist." (and "Can't close file ...") when the entry does not exist.
  Result<std::size_t> Read(char* buffer, std::size_t n) override;
  Status Close() override;

 private:
  Status upload(base::Reader& reader, std::int64_t size, base::Time modified);

  const std::shared_ptr<const brinmoorclient::Client> client_;
  const std::string name_;
  const std::string fullUrl_;
  const std::string url_;
  base::Time modifiedTime_{};
  std::optional<brinmoorclient::File> file_;  // The server's record; none when it has none.
  bool exists_ = false;
  std::atomic<bool> deleted_{false};
};

}  // namespace brinmoor::remote
