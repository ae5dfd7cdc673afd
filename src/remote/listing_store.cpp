#include "remote/listing_store.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string_view>

#include "base/time_text.h"
#include "datastore/store.h"

namespace brinmoor::remote {

namespace {

Result<std::shared_ptr<File>> decodeEntry(const File& folder, const nlohmann::json& item) {
  if (!item.is_object()) return Status::Error("stored listing entry is not an object");
  auto text = [&](const char* key) -> std::string {
    auto it = item.find(key);
    return it != item.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  base::Time modified{};
  if (std::string when = text("modified"); !when.empty()) {
    Result<base::Time> parsed = base::ParseRfc3339(when);
    if (!parsed) return parsed.status();
    // Listings stored before entries kept whole seconds may hold fractions; taken as the entry
    // takes a server time, an unchanged entry compares equal to its fresh listing.
    modified = base::NearestSecond(*parsed);
  }
  return File::FromStored(folder.Client(), text("name"), text("fullUrl"), text("path"), modified);
}

// What this process last stored for a folder: the fingerprint of the entries and the hash of
// the text they were stored as.
struct Stored {
  std::uint64_t entries = 0;
  std::size_t text = 0;
};

// The listings this process last stored or found stored, by folder identifier, in the store they
// went to: a pass that finds a folder as it was then compares it with the record by its hash,
// without decoding the record or encoding the listing again.
struct Fingerprints {
  std::mutex mu;
  std::weak_ptr<datastore::Store> store;   // Guarded by mu.
  std::map<std::string, Stored> byFolder;  // Guarded by mu.

  // The map of `current`, emptied when it was kept for another store (one closed since).
  std::map<std::string, Stored>& of(const std::shared_ptr<datastore::Store>& current) {
    if (store.owner_before(current) || current.owner_before(store) || store.expired()) {
      byFolder.clear();
      store = current;
    }
    return byFolder;
  }
};

// Never destroyed: passes may still run while the process ends.
Fingerprints& fingerprints() {
  static Fingerprints* kept = new Fingerprints;
  return *kept;
}

// Over every member an entry is stored with, each text with its length, so no two listings
// that are stored differently share one by the way their texts run together.
std::uint64_t fingerprintOf(const std::vector<std::shared_ptr<File>>& entries) {
  std::uint64_t hash = 1469598103934665603ull;
  auto mix = [&hash](std::string_view text) {
    for (unsigned char c : text) hash = (hash ^ c) * 1099511628211ull;
    hash = (hash ^ text.size()) * 1099511628211ull;
    hash = (hash ^ 0xffu) * 1099511628211ull;
  };
  for (const std::shared_ptr<File>& entry : entries) {
    mix(entry->Name());
    mix(entry->FullURL());
    mix(entry->URL());
    mix(base::FormatRfc3339Nano(entry->ModifiedTime()));
  }
  return hash;
}

}  // namespace

bool storedAsIs(const File& folder, const std::vector<std::shared_ptr<File>>& entries) {
  std::shared_ptr<datastore::Store> store = datastore::Handle();
  if (!store) return false;
  const std::uint64_t fingerprint = fingerprintOf(entries);
  Fingerprints& kept = fingerprints();
  std::lock_guard lock(kept.mu);
  auto& byFolder = kept.of(store);
  auto found = byFolder.find(folder.ID());
  if (found == byFolder.end() || found->second.entries != fingerprint) return false;
  // The record itself must still be the one written, whatever happened to the store since.
  Result<std::string> text = datastore::Get(datastore::kRemote, folder.ID());
  return text && std::hash<std::string>{}(*text) == found->second.text;
}

Result<std::vector<std::shared_ptr<File>>> readListing(const File& folder) {
  std::vector<std::shared_ptr<File>> entries;
  Result<std::string> stored = datastore::Get(datastore::kRemote, folder.ID());
  if (!stored) {
    if (stored.status().Is(datastore::kNotFound)) return entries;
    return stored.status();
  }
  nlohmann::json list = nlohmann::json::parse(*stored, nullptr, false);
  if (list.is_discarded() || !list.is_array()) {
    return Status::Error("stored listing of " + folder.ID() + " is not a JSON array");
  }
  entries.reserve(list.size());
  for (const nlohmann::json& item : list) {
    Result<std::shared_ptr<File>> entry = decodeEntry(folder, item);
    if (!entry) return entry.status();
    entries.push_back(std::move(*entry));
  }
  return entries;
}

Status writeListing(const File& folder, const std::vector<std::shared_ptr<File>>& entries) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const std::shared_ptr<File>& entry : entries) {
    list.push_back({{"name", entry->Name()},
                    {"fullUrl", entry->FullURL()},
                    {"path", entry->URL()},
                    {"modified", base::FormatRfc3339Nano(entry->ModifiedTime())}});
  }
  // A name that is not UTF-8 has its bad bytes replaced instead of failing the whole listing.
  std::string text = list.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  const std::uint64_t fingerprint = fingerprintOf(entries);
  std::shared_ptr<datastore::Store> store = datastore::Handle();
  // Held across the write, so the fingerprint kept is always that of the listing stored last.
  Fingerprints& kept = fingerprints();
  std::lock_guard lock(kept.mu);
  // A listing the store holds already is not written again: the passes of an idle profile then
  // cost reads only, never a write to the disk.
  if (Result<std::string> stored = datastore::Get(datastore::kRemote, folder.ID());
      !stored || *stored != text) {
    if (Status put = datastore::Put(datastore::kRemote, folder.ID(), text); !put.ok()) {
      if (store) kept.of(store).erase(folder.ID());
      return put;
    }
  }
  if (store) kept.of(store)[folder.ID()] = Stored{fingerprint, std::hash<std::string>{}(text)};
  return Status();
}

Status removeFromRemoteDS(const std::string& id) {
  std::shared_ptr<datastore::Store> store = datastore::Handle();
  Fingerprints& kept = fingerprints();
  std::lock_guard lock(kept.mu);
  if (store) kept.of(store).erase(id);
  Status removed = datastore::Delete(datastore::kRemote, id);
  if (!removed.ok() && removed.Is(datastore::kNotFound)) return Status();
  return removed;
}

}  // namespace brinmoor::remote
