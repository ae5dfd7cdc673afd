// The notes journal against the real store: what a process left unstored is taken in at the next
// open, exactly once, and never over what the store learnt after it.
#include "syncer/notes_journal.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include "datastore/store.h"
#include "support/status_matchers.h"
#include "support/temp_dir.h"
#include "syncer/base_writer.h"

namespace brinmoor::syncer {
namespace {

using ::brinmoor::testing::IsOk;

const std::string kProfile = "/home/u/Sync_http://host/v1/file/docs";
const std::string kRecord = "profile:folder";
const std::string kFolder = "/d";
const std::string kName = "a.txt";
// A fixed moment, not the clock's, so that entries built by separate calls compare equal.
const base::Time kAt = base::Time(std::chrono::seconds(1'700'000'000));

AgreedEntry Agreed(std::int64_t size) {
  return AgreedEntry{false, size, kAt};
}

// Time follows from size: Receiving(kNew, 4) expects a version of size 4 at kAt plus 4 seconds, so
// versions of different sizes differ in time too. The agreed part of the entry stays as passed in.
AgreedEntry Receiving(AgreedEntry entry, std::int64_t size) {
  entry.receiving = NotedVersion{size, kAt + std::chrono::seconds(size)};
  return entry;
}

// What a note starts from when its name has no record yet; the tests pass it with an empty
// `before`.
const AgreedEntry kNew{false, 0, {}, true};

// Plays a process and its successor over one store and one notes file. A process ends when its
// journal object goes; the next Open() is the next start, while store_ stays open throughout.
class NotesJournalTest : public ::testing::Test {
 public:
  void SetUp() override {
    Result<std::shared_ptr<datastore::Store>> opened = datastore::Store::Open(dir_.Join("s.ds"));
    ASSERT_THAT(opened.status(), IsOk());
    store_ = *opened;
  }

  // Opening is also what takes leftover notes into the store. A failed open is reported and gives
  // null, which the tests would then dereference.
  std::unique_ptr<NotesJournal> Open() {
    Result<std::unique_ptr<NotesJournal>> journal = NotesJournal::Open(path(), *store_);
    EXPECT_THAT(journal.status(), IsOk());
    return journal ? std::move(*journal) : nullptr;
  }

  // Appends the note of kName; its number.
  static std::uint64_t Note(NotesJournal& journal, const std::optional<AgreedEntry>& before,
                            const AgreedEntry& note) {
    Result<std::uint64_t> seq = journal.Append(kProfile, kRecord, kFolder, kName, before, note);
    EXPECT_THAT(seq.status(), IsOk());
    return seq ? *seq : 0;
  }

  // A write of the base writer's: the record, and how far the journal's notes are stored.
  void Store(const std::optional<AgreedEntry>& entry, const NotesJournal* journal = nullptr,
             std::uint64_t marked = 0) {
    // Entry and mark go in one transaction, so the store cannot hold the mark without the record
    // it speaks for.
    ASSERT_THAT(store_->Update([&](datastore::WriteTxn& txn) -> Status {
      if (Status s = ApplyToRecord(txn, kProfile, kRecord, kFolder, {{kName, entry}}); !s.ok()) {
        return s;
      }
      // Without a journal the mark stays where it was, as for an agreement that no note led to.
      return journal ? journal->MarkStored(txn, marked) : Status();
    }),
                IsOk());
  }

  std::optional<AgreedEntry> Recorded() {
    std::optional<AgreedEntry> recorded;
    EXPECT_THAT(store_->View([&](datastore::ReadTxn& txn) -> Status {
      Result<std::map<std::string, AgreedEntry>> found =
          RecordedEntries(txn, kProfile, kRecord, kFolder);
      if (!found) return found.status();
      // A name the record lacks comes back as nullopt, the same value Store() takes for no entry.
      if (auto entry = found->find(kName); entry != found->end()) recorded = entry->second;
      return Status();
    }),
                IsOk());
    return recorded;
  }

  std::string path() const { return dir_.Join("s.ds-notes"); }
  // A file that is not there reads as "" too, just like an emptied one.
  std::string Content() const {
    std::ifstream in(path(), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  void Replace(const std::string& content) const {
    std::ofstream(path(), std::ios::binary | std::ios::trunc) << content;
  }

  testing::TempDir dir_;
  // Declared after dir_, so this reference is let go before the directory object is destroyed.
  std::shared_ptr<datastore::Store> store_;
};

TEST_F(NotesJournalTest, WhatTheProcessLeftIsTakenInOnceAndNeverOverLaterRecords) {
  struct Case {
    const char* name;
    // Runs the process that ends; the record the next open must find.
    std::function<std::optional<AgreedEntry>(NotesJournalTest&)> run;
  };
  const Case cases[] = {
      {"a note that never reached the store is taken in",
       [](NotesJournalTest& t) {
         std::unique_ptr<NotesJournal> journal = t.Open();
         Note(*journal, std::nullopt, Receiving(kNew, 4));
         return std::optional(Receiving(kNew, 4));
       }},
      {"a note stored with the batch that took it is not taken in over the agreement after it",
       [](NotesJournalTest& t) {
         std::unique_ptr<NotesJournal> journal = t.Open();
         // The note's number goes into the mark with the agreement. Journal::Stored is
         // deliberately not called, so the line is still in the file at the next open.
         const std::uint64_t seq = Note(*journal, std::nullopt, Receiving(kNew, 4));
         // The process ends before the file is emptied.
         t.Store(Agreed(4), journal.get(), seq);
         return std::optional(Agreed(4));
       }},
      {"notes taken in at one start are not taken in again at the next",
       [](NotesJournalTest& t) {
         std::unique_ptr<NotesJournal> journal = t.Open();
         Note(*journal, std::nullopt, Receiving(kNew, 4));
         const std::string left = t.Content();
         // The second journal is opened before the assignment destroys the first. This open takes
         // the note in; the agreement stored next replaces it.
         journal = t.Open();
         t.Store(Agreed(4));
         // That start ended before it emptied the file.
         t.Replace(left);
         return std::optional(Agreed(4));
       }},
      {"a line cut short by the end is skipped, the lines before it are not",
       [](NotesJournalTest& t) {
         std::unique_ptr<NotesJournal> journal = t.Open();
         Note(*journal, std::nullopt, Receiving(kNew, 4));
         Note(*journal, Receiving(kNew, 4), Receiving(kNew, 5));
         journal.reset();
         const std::string whole = t.Content();
         // Ten bytes off the end damage only the second note, so the version of size 4 is found,
         // not the one of size 5.
         t.Replace(whole.substr(0, whole.size() - 10));
         return std::optional(Receiving(kNew, 4));
       }},
      {"a note made on an agreement that never reached the store adds only what it noted",
       [](NotesJournalTest& t) {
         t.Store(Agreed(1));
         std::unique_ptr<NotesJournal> journal = t.Open();
         // The store holds size 1 while the note was made on size 2. Only the receiving version of
         // size 3 may be added; the agreed size stays 1.
         Note(*journal, Agreed(2), Receiving(Agreed(2), 3));
         return std::optional(Receiving(Agreed(1), 3));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one store, so the entry the case before left must go first.
    Store(std::nullopt);
    std::optional<AgreedEntry> expected = c.run(*this);
    // Both checks depend on this open: it brings the record up to date and empties the file.
    std::unique_ptr<NotesJournal> next = Open();
    EXPECT_EQ(Recorded(), expected);
    EXPECT_EQ(Content(), "");
  }
}

TEST_F(NotesJournalTest, TheFileIsEmptiedOnceTheStoreHoldsEveryNoteInIt) {
  std::unique_ptr<NotesJournal> journal = Open();
  const std::uint64_t first = Note(*journal, std::nullopt, Receiving(kNew, 4));
  const std::uint64_t second = Note(*journal, Receiving(kNew, 4), Receiving(kNew, 5));
  Store(Receiving(kNew, 4), journal.get(), first);
  // Called after the transaction, since the file may lose lines only once the store has them. The
  // second note is still unstored here, so the file must keep its content.
  journal->Stored(first);
  EXPECT_NE(Content(), "");
  Store(Receiving(kNew, 5), journal.get(), second);
  journal->Stored(second);
  EXPECT_EQ(Content(), "");
}

// Notes that keep coming never let the store catch up with the whole file; once it is large it
// is rewritten with the lines the store lacks, and those are all the next start takes in.
TEST_F(NotesJournalTest, AFileNeverCaughtUpWithKeepsOnlyWhatTheStoreLacks) {
  // A long folder name makes the file large with few notes: 1100 of them carry 4.4 million
  // characters of it.
  const std::string folder(4000, 'f');
  auto name = [](int i) { return "n" + std::to_string(i); };
  std::unique_ptr<NotesJournal> journal = Open();
  constexpr int kNotes = 1100;
  for (int i = 0; i < kNotes; ++i) {
    ASSERT_THAT(
        journal->Append(kProfile, kRecord, folder, name(i), std::nullopt, Receiving(kNew, 4))
            .status(),
        IsOk());
  }
  const std::size_t whole = Content().size();
  // Only the mark is written, not the entries of those 600 notes, so any of them found later must
  // have been taken in from the file by mistake.
  ASSERT_THAT(
      store_->Update([&](datastore::WriteTxn& txn) { return journal->MarkStored(txn, 600); }),
      IsOk());
  journal->Stored(600);
  // 500 of 1100 lines remain, about 45 percent, which is just under the half checked for.
  EXPECT_LT(Content().size(), whole / 2);

  journal = Open();
  std::map<std::string, AgreedEntry> recorded;
  ASSERT_THAT(store_->View([&](datastore::ReadTxn& txn) -> Status {
    Result<std::map<std::string, AgreedEntry>> found =
        RecordedEntries(txn, kProfile, kRecord, folder);
    if (found) recorded = *found;
    return found.status();
  }),
              IsOk());
  // The note numbered 600 was the last one stored.
  EXPECT_EQ(recorded.size(), static_cast<std::size_t>(kNotes - 600));
  // Numbers start at 1 and names at 0, so note 600 is n599 and the first one taken in is n600.
  EXPECT_EQ(recorded.count(name(599)), 0u);
  EXPECT_EQ(recorded.count(name(600)), 1u);
}

}  // namespace
}  // namespace brinmoor::syncer
