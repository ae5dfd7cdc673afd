// The writes of what both sides agreed on, gathered into few store transactions. A first sync of
// thousands of files agrees on each of them; one transaction each would cost one flush of the
// store file each. Writes wait here for a few milliseconds and then go into the store together,
// and until they are in, lookups see them here first.
//
// Losing an agreement still waiting when the process ends never deletes anything: the record
// before it only makes the next compare look at the entry afresh, and a missing one makes it
// new on the side that holds it. Losing a note of a version on its way is not as harmless:
// should its change have acted already, the copy it left reads as new or as changed, and a
// deletion of the entry on the other side meanwhile is not passed on but undone. So a note goes
// to the notes journal (notes_journal.h) as well, at once, and each transaction of the writer's
// records in the store how far the journal's notes are in it.
//
// Threading: any thread; one process-wide writer with a thread of its own, made on first use.
// Its lock is held for its own bookkeeping only, never across a store transaction.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

#include "datastore/store.h"
#include "syncer/notes_journal.h"
#include "syncer/sync_base.h"

namespace brinmoor::syncer {

// What one record's waiting writes do, by entry name: an entry to record, or none to forget.
using RecordWrites = std::map<std::string, std::optional<AgreedEntry>>;

// Applies `writes` to the record `recordKey` of the profile's folder `folder` inside `txn`
// (sync_base.cpp, which owns the record's form).
Status ApplyToRecord(datastore::WriteTxn& txn, const std::string& profileID,
                     const std::string& recordKey, const std::string& folder,
                     const RecordWrites& writes);

// The entries of that record as `txn` holds them, by name.
Result<std::map<std::string, AgreedEntry>> RecordedEntries(datastore::ReadTxn& txn,
                                                           const std::string& profileID,
                                                           const std::string& recordKey,
                                                           const std::string& folder);

// An entry in the form of the records, and back; none when `item` is not an entry.
nlohmann::json EncodeEntry(const AgreedEntry& entry);
std::optional<AgreedEntry> DecodeEntry(const nlohmann::json& item);

// Tells the decoded records kept for lookups (sync_base.cpp) that records in the store have
// changed: called after every transaction that wrote any, before its writes stop being seen as
// waiting.
void RecordsWritten();

class BaseWriter {
 public:
  static BaseWriter& Shared();

  // The waiting write of `name` in the record `recordKey`: nothing when none waits; an empty
  // entry when the waiting write forgets it.
  std::optional<std::optional<AgreedEntry>> Waiting(const std::string& recordKey,
                                                    const std::string& name) const;
  // Every waiting write of the record.
  RecordWrites Waiting(const std::string& recordKey) const;

  // Queues the record of `name` in the folder `folder`: `entry`, or none to forget it.
  void Put(const std::string& profileID, const std::string& recordKey, const std::string& folder,
           const std::string& name, std::optional<AgreedEntry> entry);

  // Put, for the note of a version on its way (an entry with `sending` or `receiving`, or a
  // folder being made), made on the entry `before`; also written to the notes journal, when the
  // writer has one, so that it outlives the process from now on. The journal's failure, after
  // which the note is safe only once it is in the store.
  Status PutNote(const std::string& profileID, const std::string& recordKey,
                 const std::string& folder, const std::string& name,
                 const std::optional<AgreedEntry>& before, const AgreedEntry& note);

  // Keeps the notes in `journal` from now on (the program does before its profiles start).
  void UseJournal(std::shared_ptr<NotesJournal> journal);

  // Returns once every write queued before the call has gone to the store.
  void Flush();

 private:
  struct Record {
    std::string profileID;
    std::string folder;
    RecordWrites writes;
  };

  BaseWriter() = default;
  void run();
  // Queues a write; under mu_.
  void queue(const std::string& profileID, const std::string& recordKey, const std::string& folder,
             const std::string& name, std::optional<AgreedEntry> entry);
  // A batch whose new names could not be flushed goes back to wait for the next one.
  void holdBack(const Status& failure);

  mutable std::mutex mu_;
  std::condition_variable wake_;
  std::condition_variable written_;
  std::map<std::string, Record> queued_;   // Guarded by mu_; not yet taken by the thread.
  std::map<std::string, Record> writing_;  // Guarded by mu_; in the transaction under way.
  std::uint64_t queuedBatches_ = 0;        // Guarded by mu_; batches begun by Put.
  std::uint64_t writtenBatches_ = 0;       // Guarded by mu_; batches that went to the store.
  std::shared_ptr<NotesJournal> journal_;  // Guarded by mu_; none: notes go to the store only.
  bool flushFailing_ = false;              // The writer's thread only.
};

}  // namespace brinmoor::syncer
