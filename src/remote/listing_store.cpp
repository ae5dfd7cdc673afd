#include "remote/listing_store.h"

#include <nlohmann/json.hpp>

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

}  // namespace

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
  // A listing the store holds already is not written again: the passes of an idle profile then
  // cost reads only, never a write to the disk.
  if (Result<std::string> stored = datastore::Get(datastore::kRemote, folder.ID());
      stored && *stored == text) {
    return Status();
  }
  return datastore::Put(datastore::kRemote, folder.ID(), text);
}

Status removeFromRemoteDS(const std::string& id) {
  Status removed = datastore::Delete(datastore::kRemote, id);
  if (!removed.ok() && removed.Is(datastore::kNotFound)) return Status();
  return removed;
}

}  // namespace brinmoor::remote
