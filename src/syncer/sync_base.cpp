#include "syncer/sync_base.h"

#include <sodium.h>

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string_view>
#include <utility>

#include "base/path_text.h"
#include "datastore/store.h"
#include "log/activity_log.h"
#include "syncer/base_writer.h"

namespace brinmoor::syncer {

namespace {

using json = nlohmann::json;

// 16 bytes of BLAKE2b in hexadecimal: a key of fixed length for a text of any length, so the
// store's key limit never depends on how deep a folder lies or how long a server address is.
std::string hashKey(std::string_view text) {
  std::array<unsigned char, 16> digest{};
  crypto_generichash(digest.data(), digest.size(),
                     reinterpret_cast<const unsigned char*>(text.data()), text.size(), nullptr, 0);
  std::array<char, 33> hex{};
  sodium_bin2hex(hex.data(), hex.size(), digest.data(), digest.size());
  return std::string(hex.data(), 32);
}

// "/a/b.txt" is the entry "b.txt" of the folder "/a"; "/b.txt" that of the folder "/".
std::pair<std::string, std::string> split(const std::string& path) {
  return {base::DirName(path, '/'), base::BaseName(path, '/')};
}

// Whether the record of `path` is the folder's own or one below it; the root holds them all.
bool inside(const std::string& path, const std::string& folder) {
  return folder == "/" || path == folder || path.starts_with(folder + "/");
}

// The versions an entry notes while they are on their way, under their keys in the record.
template <typename Entry>
auto notedVersions(Entry& entry) {
  return std::array{std::pair{"sending", &entry.sending}, std::pair{"sent", &entry.sent},
                    std::pair{"receiving", &entry.receiving}};
}

json encode(const AgreedEntry& entry) {
  json item{{"dir", entry.isDir},
            {"size", entry.size},
            {"modified", base::IsZero(entry.modified) ? std::string()
                                                      : base::FormatRfc3339Nano(entry.modified)}};
  if (entry.pending) item["pending"] = true;
  for (const auto& [key, version] : notedVersions(entry)) {
    // A folder on its way has no time.
    if (version->Noted()) {
      item[key] = {{"size", version->size},
                   {"modified", base::IsZero(version->modified)
                                    ? std::string()
                                    : base::FormatRfc3339Nano(version->modified)}};
    }
  }
  return item;
}

std::optional<AgreedEntry> decode(const json& item) {
  if (!item.is_object()) return std::nullopt;
  AgreedEntry entry;
  entry.isDir = item.value("dir", false);
  entry.size = item.value("size", std::int64_t{0});
  entry.pending = item.value("pending", false);
  for (const auto& [key, version] : notedVersions(entry)) {
    auto noted = item.find(key);
    if (noted == item.end() || !noted->is_object()) continue;
    const std::string when = noted->value("modified", std::string());
    Result<base::Time> parsed =
        when.empty() ? Result<base::Time>(base::Time{}) : base::ParseRfc3339(when);
    if (parsed) {
      version->size = noted->value("size", std::int64_t{-1});
      version->modified = *parsed;
    }
  }
  const std::string when = item.value("modified", std::string());
  if (!when.empty()) {
    Result<base::Time> parsed = base::ParseRfc3339(when);
    if (!parsed) return std::nullopt;
    entry.modified = *parsed;
  }
  return entry;
}

// The record's entries when it belongs to this profile and folder; nothing otherwise.
json entriesOf(const std::string& text, const std::string& profileID, const std::string& folder) {
  json record = json::parse(text, nullptr, false);
  if (!record.is_object() || record.value("profile", std::string()) != profileID ||
      record.value("path", std::string()) != folder) {
    return json::object();
  }
  json entries = record.value("entries", json::object());
  return entries.is_object() ? entries : json::object();
}

using Entries = std::map<std::string, AgreedEntry>;

// The entries of the stored record `text` that decode, when it belongs to this profile and
// folder.
Entries decodedEntries(const std::string& text, const std::string& profileID,
                       const std::string& folder) {
  Entries decoded;
  const json entries = entriesOf(text, profileID, folder);
  for (const auto& [name, item] : entries.items()) {
    if (std::optional<AgreedEntry> entry = decode(item)) decoded.emplace(name, *entry);
  }
  return decoded;
}

// The records as the store holds them, decoded, for the lookups that a compare makes for every
// entry of a folder: a record is read and decoded once per round of writes instead of once per
// lookup. Any write to the store makes a new round, in which every record is read afresh, and so
// does another store opened in the place of the one read.
class DecodedRecords {
 public:
  static DecodedRecords& Program() {
    // Never destroyed: lookups may still run while the process ends.
    static auto* records = new DecodedRecords;
    return *records;
  }

  // The record's entries, read through `read` when the round has not read them yet.
  std::shared_ptr<const Entries> Get(const std::string& recordKey,
                                     const std::function<Entries()>& read) {
    std::uint64_t round;
    {
      std::lock_guard lock(mu_);
      if (std::shared_ptr<datastore::Store> open = datastore::Handle(); store_.lock() != open) {
        store_ = open;
        ++round_;
        records_.clear();
      }
      round = round_;
      auto found = records_.find(recordKey);
      if (found != records_.end() && found->second.round == round) return found->second.entries;
    }
    // Read after the round was noted: a write that ends meanwhile starts a new round, so what
    // is read here is never kept past it.
    auto entries = std::make_shared<const Entries>(read());
    std::lock_guard lock(mu_);
    if (records_.size() >= kKept) records_.clear();
    records_[recordKey] = Kept{round, entries};
    return entries;
  }

  void NewRound() {
    std::lock_guard lock(mu_);
    ++round_;
    records_.clear();
  }

 private:
  // Enough for the folders that a few profiles compare at once.
  static constexpr std::size_t kKept = 64;
  struct Kept {
    std::uint64_t round;
    std::shared_ptr<const Entries> entries;
  };
  std::mutex mu_;
  std::weak_ptr<datastore::Store> store_;  // Guarded by mu_; the store read in this round.
  std::uint64_t round_ = 0;                // Guarded by mu_.
  std::map<std::string, Kept> records_;    // Guarded by mu_.
};

std::int64_t filesIn(const json& entries) {
  std::int64_t files = 0;
  for (const auto& [name, item] : entries.items()) {
    if (item.is_object() && !item.value("dir", false)) ++files;
  }
  return files;
}

}  // namespace

void RecordsWritten() {
  DecodedRecords::Program().NewRound();
}

json EncodeEntry(const AgreedEntry& entry) {
  return encode(entry);
}

std::optional<AgreedEntry> DecodeEntry(const json& item) {
  return decode(item);
}

Result<std::map<std::string, AgreedEntry>> RecordedEntries(datastore::ReadTxn& txn,
                                                           const std::string& profileID,
                                                           const std::string& recordKey,
                                                           const std::string& folder) {
  Result<std::string> stored = txn.Get(datastore::kSynced, recordKey);
  if (!stored) {
    if (stored.status().Is(datastore::kNotFound)) return Entries();
    return stored.status();
  }
  return decodedEntries(*stored, profileID, folder);
}

Status ApplyToRecord(datastore::WriteTxn& txn, const std::string& profileID,
                     const std::string& recordKey, const std::string& folder,
                     const RecordWrites& writes) {
  json entries = json::object();
  if (Result<std::string> stored = txn.Get(datastore::kSynced, recordKey); stored) {
    entries = entriesOf(*stored, profileID, folder);
  } else if (!stored.status().Is(datastore::kNotFound)) {
    return stored.status();
  }
  for (const auto& [name, entry] : writes) {
    if (entry) {
      entries[name] = encode(*entry);
    } else {
      entries.erase(name);
    }
  }
  if (entries.empty()) return txn.Delete(datastore::kSynced, recordKey);
  json record{{"profile", profileID}, {"path", folder}, {"entries", std::move(entries)}};
  return txn.Put(datastore::kSynced, recordKey, record.dump());
}

SyncBase::SyncBase(std::string profileID)
    : profileID_(std::move(profileID)), prefix_(hashKey(profileID_) + ":") {}

std::string SyncBase::key(const std::string& folder) const {
  return prefix_ + hashKey(folder);
}

std::shared_ptr<const std::map<std::string, AgreedEntry>> SyncBase::stored(
    const std::string& recordKey, const std::string& folder) const {
  return DecodedRecords::Program().Get(recordKey, [&] {
    Result<std::string> stored = datastore::Get(datastore::kSynced, recordKey);
    return stored ? decodedEntries(*stored, profileID_, folder) : Entries();
  });
}

std::optional<AgreedEntry> SyncBase::Get(const std::string& path) const {
  if (!datastore::Handle()) return std::nullopt;
  auto [folder, name] = split(path);
  const std::string recordKey = key(folder);
  if (auto waiting = BaseWriter::Shared().Waiting(recordKey, name)) return *waiting;
  std::shared_ptr<const Entries> entries = stored(recordKey, folder);
  auto found = entries->find(name);
  if (found == entries->end()) return std::nullopt;
  return found->second;
}

std::map<std::string, AgreedEntry> SyncBase::Folder(const std::string& folder) const {
  if (!datastore::Handle()) return {};
  const std::string recordKey = key(folder);
  std::map<std::string, AgreedEntry> result = *stored(recordKey, folder);
  for (const auto& [name, entry] : BaseWriter::Shared().Waiting(recordKey)) {
    if (entry) {
      result[name] = *entry;
    } else {
      result.erase(name);
    }
  }
  return result;
}

Status SyncBase::Agree(const std::string& path, const AgreedEntry& entry) {
  (void)queue(path, entry, false);
  return Status();
}

void SyncBase::Note(const std::string& path, const AgreedEntry& entry) {
  if (Status kept = queue(path, entry, true); !kept.ok()) {
    log::New("A note of a change under way could not be kept in its journal (" + kept.text() +
                 "); the change waits until the note is stored",
             log::kLocal, std::string());
    BaseWriter::Shared().Flush();
  }
}

Status SyncBase::queue(const std::string& path, const AgreedEntry& entry, bool note) {
  if (!datastore::Handle()) return Status();
  std::optional<AgreedEntry> before = Get(path);
  if (before && *before == entry) return Status();
  auto [folder, name] = split(path);
  if (note)
    return BaseWriter::Shared().PutNote(profileID_, key(folder), folder, name, before, entry);
  BaseWriter::Shared().Put(profileID_, key(folder), folder, name, entry);
  return Status();
}

Status SyncBase::Forget(const std::string& path) {
  std::shared_ptr<datastore::Store> store = datastore::Handle();
  if (!store) return Status();
  std::optional<AgreedEntry> before = Get(path);
  if (!before) return Status();
  // Named rather than bound: the lambda below uses them, and the clang of the checks (before
  // version 16) lets no lambda capture a structured binding.
  const auto parts = split(path);
  const std::string& folder = parts.first;
  const std::string& name = parts.second;
  if (!before->isDir) {
    BaseWriter::Shared().Put(profileID_, key(folder), folder, name, std::nullopt);
    return Status();
  }
  // A folder takes the records of the folders below it along, in one transaction with what
  // waits to be written before it.
  BaseWriter::Shared().Flush();
  const std::string gone = base::JoinPath({folder, name}, '/');
  Status forgotten = store->Update([&](datastore::WriteTxn& txn) -> Status {
    if (Status s = ApplyToRecord(txn, profileID_, key(folder), folder, {{name, std::nullopt}});
        !s.ok()) {
      return s;
    }
    return eachRecord(txn, gone,
                      [](datastore::Cursor& cursor, const json&) { return cursor.Delete(); });
  });
  RecordsWritten();
  return forgotten;
}

std::size_t SyncBase::Files() const {
  return FilesBelow("/");
}

std::size_t SyncBase::FilesBelow(const std::string& folder) const {
  std::shared_ptr<datastore::Store> store = datastore::Handle();
  if (!store) return 0;
  // Counted in the store, so the agreements still waiting to be written go there first.
  BaseWriter::Shared().Flush();
  std::int64_t files = 0;
  (void)store->View([&](datastore::ReadTxn& txn) -> Status {
    return eachRecord(txn, folder, [&](datastore::Cursor&, const json& entries) {
      files += filesIn(entries);
      return Status();
    });
  });
  return static_cast<std::size_t>(files);
}

Status SyncBase::eachRecord(
    datastore::ReadTxn& txn, const std::string& folder,
    const std::function<Status(datastore::Cursor&, const nlohmann::json& entries)>& visit) const {
  Result<datastore::Cursor> cursor = txn.OpenCursor(datastore::kSynced);
  if (!cursor) return cursor.status();
  for (bool on = cursor->Seek(prefix_); on && cursor->key().starts_with(prefix_);
       on = cursor->Next()) {
    json record = json::parse(cursor->value(), nullptr, false);
    if (!record.is_object() || record.value("profile", "") != profileID_ ||
        !inside(record.value("path", ""), folder)) {
      continue;
    }
    if (Status s = visit(*cursor, record.value("entries", json::object())); !s.ok()) return s;
  }
  return cursor->status();
}

}  // namespace brinmoor::syncer
