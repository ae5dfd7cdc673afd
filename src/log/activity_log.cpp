#include "log/activity_log.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>

#include "base/time_text.h"
#include "datastore/store.h"
#include "platform/local_time.h"
#include "platform/process_exit.h"

namespace brinmoor::log {
namespace {

constexpr int kFatalStatus = 1;

// Entry texts often carry file names, which need not be UTF-8; such bytes are replaced rather
// than allowed to make the write fail (and with it end the process).
std::string encode(const Entry& e) {
  nlohmann::ordered_json record{{"when", e.When}, {"type", e.Type}, {"log", e.Log}};
  if (!e.Profile.empty()) record["profile"] = e.Profile;
  if (e.Count > 1) {
    record["count"] = e.Count;
    record["last"] = e.Last;
  }
  return record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Absent fields stay empty, like a record decoded from JSON that lacks them.
Result<Entry> decode(const std::string& text) {
  try {
    nlohmann::json record = nlohmann::json::parse(text);
    if (!record.is_object()) return Status::Error("decoding log entry: not a JSON object: " + text);
    Entry e;
    if (auto it = record.find("when"); it != record.end()) e.When = it->get<std::string>();
    if (auto it = record.find("type"); it != record.end()) e.Type = it->get<std::string>();
    if (auto it = record.find("log"); it != record.end()) e.Log = it->get<std::string>();
    if (auto it = record.find("profile"); it != record.end()) e.Profile = it->get<std::string>();
    if (auto it = record.find("count"); it != record.end()) e.Count = it->get<int>();
    if (auto it = record.find("last"); it != record.end()) e.Last = it->get<std::string>();
    return e;
  } catch (const nlohmann::json::exception& ex) {
    return Status::Error("decoding log entry: " + std::string(ex.what()));
  }
}

Status notOpen() {
  return Status::Error(datastore::kClosed, "the store is not open");
}

// Removes the oldest entries beyond kMaxEntries. The bucket's entry count comes from the store,
// so the cost follows the number removed, not the size of the log.
Status trim(datastore::WriteTxn& txn) {
  Result<std::size_t> count = txn.Count(datastore::kLog);
  if (!count.ok()) return count.status();
  if (*count <= kMaxEntries) return {};
  Result<datastore::Cursor> cursor = txn.OpenCursor(datastore::kLog);
  if (!cursor.ok()) return cursor.status();
  std::size_t excess = *count - kMaxEntries;
  for (bool on = cursor->First(); on && excess > 0; on = cursor->Next(), --excess) {
    if (Status s = cursor->Delete(); !s.ok()) return s;
  }
  return cursor->status();
}

// Set once the program has begun to end; never cleared.
std::atomic<bool> shuttingDown{false};

// Where the latest entry of each text (with its type and profile) was stored, so that writing it
// again counts a repeat instead of adding an entry. Kept for the most recent texts only.
class Repeats {
 public:
  std::optional<std::string> find(const std::string& text) const {
    std::lock_guard lock(mu_);
    auto it = keys_.find(text);
    if (it == keys_.end()) return std::nullopt;
    return it->second.first;
  }
  void note(const std::string& text, const std::string& key) {
    std::lock_guard lock(mu_);
    auto [it, added] = keys_.try_emplace(text);
    it->second = {key, ++order_};
    if (keys_.size() <= kRemembered) return;
    auto oldest = keys_.begin();
    for (auto i = keys_.begin(); i != keys_.end(); ++i) {
      if (i->second.second < oldest->second.second) oldest = i;
    }
    keys_.erase(oldest);
  }

 private:
  static constexpr std::size_t kRemembered = 256;
  mutable std::mutex mu_;
  std::map<std::string, std::pair<std::string, std::uint64_t>> keys_;  // Guarded by mu_.
  std::uint64_t order_ = 0;                                            // Guarded by mu_.
};

Repeats& repeats() {
  static auto* table = new Repeats;
  return *table;
}

// What identifies an entry as the same one again.
std::string repeatKey(const Entry& e) {
  return e.Type + '\0' + e.Profile + '\0' + e.Log;
}

// The number of `key` among the keys of `base`: 0 for `base` itself, n for base + "_" and n in
// four digits; -1 for a key of some other base.
int numberOf(const std::string& key, const std::string& base) {
  if (key == base) return 0;
  if (key.size() != base.size() + 5 || !key.starts_with(base) || key[base.size()] != '_') return -1;
  int n = 0;
  for (std::size_t i = base.size() + 1; i < key.size(); ++i) {
    if (key[i] < '0' || key[i] > '9') return -1;
    n = n * 10 + (key[i] - '0');
  }
  return n;
}

// The key after every stored key of `base` (the time of the entry and its type word): `base`
// itself when none is stored, else base + "_" and the next number in four digits, so entries
// of one second and type keep the order they were written in.
Result<std::string> nextKey(datastore::WriteTxn& txn, const std::string& base) {
  Result<datastore::Cursor> cursor = txn.OpenCursor(datastore::kLog);
  if (!cursor) return cursor.status();
  int highest = -1;
  for (bool on = cursor->Seek(base); on && cursor->key().starts_with(base); on = cursor->Next()) {
    highest = std::max(highest, numberOf(cursor->key(), base));
  }
  if (!cursor->status().ok()) return cursor->status();
  if (highest < 0) return base;
  // Ten thousand entries of one type in one second: the last one gives way.
  const int next = std::min(highest + 1, 9999);
  std::string number = std::to_string(next);
  return base + "_" + std::string(4 - number.size(), '0') + number;
}

// The earlier entry that `record` repeats and its key, if it is still stored.
struct Repeated {
  std::string key;
  Entry entry;
};
Result<std::optional<Repeated>> findRepeated(datastore::WriteTxn& txn, const Entry& record) {
  std::optional<std::string> key = repeats().find(repeatKey(record));
  if (!key) return std::optional<Repeated>();
  Result<std::string> stored = txn.Get(datastore::kLog, *key);
  if (!stored && stored.status().Is(datastore::kNotFound)) return std::optional<Repeated>();
  if (!stored) return stored.status();
  Result<Entry> earlier = decode(*stored);
  if (!earlier || repeatKey(*earlier) != repeatKey(record)) return std::optional<Repeated>();
  return std::optional<Repeated>(Repeated{*key, std::move(*earlier)});
}

}  // namespace

void BeginShutdown() {
  shuttingDown.store(true);
}

// The entry and the trim share one transaction: one commit (and one wait for the disk) per
// entry instead of two, and the log never holds more than its limit, not even for a moment.
void New(std::string_view entry, std::string_view type, std::string_view profile) {
  if (shuttingDown.load()) return;
  const std::string now = platform::FormatRfc3339Local(base::Now());
  Entry record{now, std::string(type), std::string(entry), std::string(profile), 1, ""};
  const std::string base = record.When + "_" + record.Type;
  std::string storedKey;
  Status trimFailure;
  std::shared_ptr<datastore::Store> store = datastore::Handle();
  Status s = !store ? notOpen() : store->Update([&](datastore::WriteTxn& txn) -> Status {
    trimFailure = Status();
    Entry written = record;
    Result<std::optional<Repeated>> earlier = findRepeated(txn, record);
    if (!earlier) return earlier.status();
    // Chosen while the earlier entry still holds its key, so the repeat sorts after it.
    Result<std::string> key = nextKey(txn, base);
    if (!key) return key.status();
    if (*earlier) {
      if (Status gone = txn.Delete(datastore::kLog, (*earlier)->key); !gone.ok()) return gone;
      written = std::move((*earlier)->entry);
      ++written.Count;
      written.Last = now;
    }
    if (Status put = txn.Put(datastore::kLog, *key, encode(written)); !put.ok()) return put;
    storedKey = *key;
    trimFailure = trim(txn);
    return trimFailure;
  });
  if (!trimFailure.ok()) {
    platform::EndProcess(kFatalStatus, "Error can't trim old log entries: " + record.Log +
                                           " error: " + trimFailure.text());
  }
  if (!s.ok()) {
    platform::EndProcess(kFatalStatus, "Error can't log entry to brinmoor-sync log. Entry: " +
                                           record.Log + " error: " + s.text());
  }
  repeats().note(repeatKey(record), storedKey);
}

Status trimOldLogs() {
  std::shared_ptr<datastore::Store> store = datastore::Handle();
  if (!store) return notOpen();
  return store->Update(trim);
}

Result<std::vector<Entry>> Get(std::string_view type, int page) {
  std::shared_ptr<datastore::Store> store = datastore::Handle();
  if (!store) return notOpen();
  // 64 bits, so that no page number overflows the count.
  long long skip = static_cast<long long>(std::max(page, 0)) * kPageSize;
  std::vector<Entry> result;
  Status s = store->View([&](datastore::ReadTxn& txn) -> Status {
    Result<datastore::Cursor> cursor = txn.OpenCursor(datastore::kLog);
    if (!cursor.ok()) return cursor.status();
    for (bool on = cursor->Last(); on; on = cursor->Prev()) {
      Result<Entry> e = decode(cursor->value());
      if (!e.ok()) return e.status();
      if (!type.empty() && e->Type != type) continue;
      if (skip > 0) {
        --skip;
        continue;
      }
      result.push_back(std::move(e).value());
      if (result.size() == kPageSize) break;
    }
    return cursor->status();
  });
  if (!s.ok()) return s;
  return result;
}

}  // namespace brinmoor::log
