#include "log/activity_log.h"

#include <algorithm>
#include <atomic>
#include <nlohmann/json.hpp>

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

}  // namespace

void BeginShutdown() {
  shuttingDown.store(true);
}

// The entry and the trim share one transaction: one commit (and one wait for the disk) per
// entry instead of two, and the log never holds more than its limit, not even for a moment.
void New(std::string_view entry, std::string_view type) {
  if (shuttingDown.load()) return;
  Entry record{platform::FormatRfc3339Local(base::Now()), std::string(type), std::string(entry)};
  std::string key = record.When + "_" + record.Type;
  std::string value = encode(record);
  Status trimFailure;
  std::shared_ptr<datastore::Store> store = datastore::Handle();
  Status s = !store ? notOpen() : store->Update([&](datastore::WriteTxn& txn) -> Status {
    trimFailure = Status();
    if (Status put = txn.Put(datastore::kLog, key, value); !put.ok()) return put;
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
