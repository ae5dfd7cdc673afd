#include "syncer/base_writer.h"

#include <chrono>
#include <thread>
#include <utility>

#include "log/activity_log.h"
#include "syncer/name_flushes.h"

namespace brinmoor::syncer {

namespace {

// Long enough to gather the agreements of a burst, short enough that a process ended by force
// loses almost none.
constexpr auto kGather = std::chrono::milliseconds(20);

}  // namespace

BaseWriter& BaseWriter::Shared() {
  // Never destroyed: its thread runs until the process ends.
  static BaseWriter* writer = [] {
    auto* made = new BaseWriter();
    std::thread([made] { made->run(); }).detach();
    return made;
  }();
  return *writer;
}

std::optional<std::optional<AgreedEntry>> BaseWriter::Waiting(const std::string& recordKey,
                                                              const std::string& name) const {
  std::lock_guard lock(mu_);
  // The queued write is the later one.
  for (const auto* records : {&queued_, &writing_}) {
    auto record = records->find(recordKey);
    if (record == records->end()) continue;
    auto found = record->second.writes.find(name);
    if (found != record->second.writes.end()) return found->second;
  }
  return std::nullopt;
}

RecordWrites BaseWriter::Waiting(const std::string& recordKey) const {
  RecordWrites writes;
  std::lock_guard lock(mu_);
  for (const auto* records : {&writing_, &queued_}) {
    auto record = records->find(recordKey);
    if (record == records->end()) continue;
    for (const auto& [name, entry] : record->second.writes) writes[name] = entry;
  }
  return writes;
}

void BaseWriter::Put(const std::string& profileID, const std::string& recordKey,
                     const std::string& folder, const std::string& name,
                     std::optional<AgreedEntry> entry) {
  std::lock_guard lock(mu_);
  queue(profileID, recordKey, folder, name, entry);
}

Status BaseWriter::PutNote(const std::string& profileID, const std::string& recordKey,
                           const std::string& folder, const std::string& name,
                           const std::optional<AgreedEntry>& before, const AgreedEntry& note) {
  std::lock_guard lock(mu_);
  queue(profileID, recordKey, folder, name, note);
  if (!journal_) return Status();
  // Under the lock, so that the batch that takes the note also takes its number.
  return journal_->Append(profileID, recordKey, folder, name, before, note).status();
}

void BaseWriter::UseJournal(std::shared_ptr<NotesJournal> journal) {
  std::lock_guard lock(mu_);
  journal_ = std::move(journal);
}

void BaseWriter::queue(const std::string& profileID, const std::string& recordKey,
                       const std::string& folder, const std::string& name,
                       std::optional<AgreedEntry> entry) {
  if (queued_.empty()) {
    ++queuedBatches_;
    wake_.notify_one();
  }
  Record& record = queued_[recordKey];
  record.profileID = profileID;
  record.folder = folder;
  record.writes[name] = entry;
}

void BaseWriter::Flush() {
  std::unique_lock lock(mu_);
  const std::uint64_t until = queuedBatches_;
  written_.wait(lock, [&] { return writtenBatches_ >= until; });
}

void BaseWriter::run() {
  for (;;) {
    {
      std::unique_lock lock(mu_);
      wake_.wait(lock, [&] { return !queued_.empty(); });
    }
    std::this_thread::sleep_for(kGather);
    std::uint64_t batch;
    std::shared_ptr<NotesJournal> journal;
    std::uint64_t journaled = 0;
    {
      std::lock_guard lock(mu_);
      writing_ = std::move(queued_);
      queued_.clear();
      batch = queuedBatches_;
      journal = journal_;
      if (journal && journal->Last() > journal->Stored()) journaled = journal->Last();
    }
    // Taken after the batch: the names that its agreements rest on were given before those
    // agreements were queued, so they are among the folders flushed now.
    if (Status flushed = FlushNewNames(); !flushed.ok()) {
      holdBack(flushed);
      continue;
    }
    flushFailing_ = false;
    // A store that is closed (the process ends) or fails keeps nothing of the batch, which only
    // makes the next compare look at those entries afresh.
    Status stored = Status::Error("the store is closed");
    if (std::shared_ptr<datastore::Store> store = datastore::Handle()) {
      stored = store->Update([&](datastore::WriteTxn& txn) -> Status {
        for (const auto& [key, record] : writing_) {
          if (Status s = ApplyToRecord(txn, record.profileID, key, record.folder, record.writes);
              !s.ok()) {
            return s;
          }
        }
        // The journal's notes queued until the batch was taken are all in it.
        if (journaled > 0) return journal->MarkStored(txn, journaled);
        return Status();
      });
    }
    RecordsWritten();
    std::lock_guard lock(mu_);
    if (stored.ok() && journaled > 0) journal->Stored(journaled);
    writing_.clear();
    writtenBatches_ = batch;
    written_.notify_all();
  }
}

void BaseWriter::holdBack(const Status& failure) {
  {
    std::lock_guard lock(mu_);
    // Written later than the batch, the writes queued meanwhile win over it.
    for (auto& [key, record] : writing_) {
      auto [kept, added] = queued_.try_emplace(key, std::move(record));
      if (!added) kept->second.writes.merge(record.writes);
    }
    writing_.clear();
    // Counted as gone, so nobody waits on a disk that keeps failing; the writes are still seen
    // as waiting and go to the store with the first batch whose folders are flushed.
    writtenBatches_ = queuedBatches_;
    written_.notify_all();
  }
  if (!flushFailing_) {
    flushFailing_ = true;
    log::New("New names could not be flushed to the disk (" + failure.text() +
                 "); what both sides agreed on waits until they are",
             log::kLocal, std::string());
  }
  std::this_thread::sleep_for(kGather);
}

}  // namespace brinmoor::syncer
