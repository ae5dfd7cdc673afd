// What both sides of a profile held when they last agreed: for every folder below the roots, the
// entries that were the same on both sides after a reconciliation. It is what tells a deletion
// from a creation: an entry missing on one side now that both sides held before was deleted on
// that side; one they never both held is new on the other side. Kept in the store's bucket
// "synced" (datastore/FORMAT.md), one record per folder.
//
// Without an open store nothing is remembered and every lookup finds nothing, which is what the
// engine did before it kept a record at all.
//
// Threading: any thread. Agreements and the forgetting of files are gathered by the base writer
// (base_writer.h) into few transactions, and lookups see them at once; a record is read and
// rewritten inside one write transaction, so two entries of one folder never lose each other.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

#include "base/status.h"
#include "base/time_text.h"
#include "datastore/store.h"

namespace brinmoor::syncer {

// A file's version noted while it was on its way to the other side and not yet confirmed there:
// its size and modification time. A negative size: none.
struct NotedVersion {
  std::int64_t size = -1;
  base::Time modified{};

  bool Noted() const { return size >= 0; }
  // True when `size` and `modified` are exactly this version.
  bool Is(std::int64_t otherSize, base::Time otherModified) const {
    return Noted() && size == otherSize && modified == otherModified;
  }

  friend bool operator==(const NotedVersion&, const NotedVersion&) = default;
};

// One entry as both sides held it. A folder has no size and no time.
struct AgreedEntry {
  bool isDir = false;
  std::int64_t size = 0;
  base::Time modified{};
  // True when no version was ever confirmed on both sides: only `sending` or `receiving` is
  // known.
  bool pending = false;
  // The version being sent to the server, noted just before the upload and cleared once it is
  // confirmed: a server holding exactly it holds what the local side had (an upload whose answer
  // was lost).
  NotedVersion sending;
  // The version sent before it, also unconfirmed: its upload may have reached the server with
  // its answer lost before the newer one was begun, so a server holding exactly it holds the
  // local side's too.
  NotedVersion sent;
  // The server's version being written into the local folder, noted just before the download
  // and cleared once it is confirmed: a local file holding exactly it came from the server (a
  // download that reached the disk before the program ended, its agreement not yet noted).
  NotedVersion receiving;

  friend bool operator==(const AgreedEntry&, const AgreedEntry&) = default;
};

class SyncBase {
 public:
  explicit SyncBase(std::string profileID);

  // The record of `path`: slash-separated below the roots, beginning with "/".
  std::optional<AgreedEntry> Get(const std::string& path) const;

  // Every recorded entry of the folder `folder` ("/" for the roots), by name.
  std::map<std::string, AgreedEntry> Folder(const std::string& folder) const;

  // Records that both sides hold `entry` at `path`. Writes nothing when it is recorded so
  // already, so comparing two trees that agree costs reads only.
  Status Agree(const std::string& path, const AgreedEntry& entry);

  // Agree, for the note of a version on its way (an entry with `sending` or `receiving`, or a
  // folder being made), which must outlive the process from the moment the change it announces
  // may act: it is kept in the notes journal at once (notes_journal.h).
  void Note(const std::string& path, const AgreedEntry& entry);

  // Forgets `path` and, when it was a folder, everything recorded below it.
  Status Forget(const std::string& path);

  // The number of files recorded below the folder `folder`, at any depth.
  std::size_t FilesBelow(const std::string& folder) const;

  // The number of files recorded for the profile, counted in the store when asked (the deletion
  // guard asks once per burst).
  std::size_t Files() const;

 private:
  std::string key(const std::string& folder) const;
  // Queues the write of `entry` unless it is recorded so already; a note (`note`) goes to the
  // notes journal too, whose failure it returns.
  Status queue(const std::string& path, const AgreedEntry& entry, bool note);
  // The entries of the record `recordKey` (of `folder`) as the store holds them.
  std::shared_ptr<const std::map<std::string, AgreedEntry>> stored(const std::string& recordKey,
                                                                   const std::string& folder) const;
  // Calls `visit` with each record of the profile for `folder` and the folders below it, in key
  // order, until it fails.
  Status eachRecord(
      datastore::ReadTxn& txn, const std::string& folder,
      const std::function<Status(datastore::Cursor&, const nlohmann::json& entries)>& visit) const;

  const std::string profileID_;
  const std::string prefix_;  // The profile's key and ":".
};

}  // namespace brinmoor::syncer
