// The notes of versions on their way (an entry's `sending` or `receiving`, a folder being made),
// kept in a file beside the store from the moment they are made until the base writer has
// stored them. The base writer gathers writes for a few milliseconds, and a change that is
// noted acts at once: should the process end in between, the copy the change left would read as
// new or changed at the next start, and a deletion on the other side meanwhile would be undone.
// Appending a line costs no flush of the disk: what is written survives the process however it
// ends, which is the window the gathering leaves open. (A failing machine may lose the last lines
// as it loses the gathered writes; the deletion guard and the conflict rules then decide as they
// do for any record not yet stored.)
//
// Each line holds one note, its number and the journal's epoch. The store keeps, in the same
// transaction as the records, the epoch and the last number it holds; at the next start the
// lines of that epoch after that number are taken into the store, the epoch moves on and the file
// is emptied. A line cut short by the process's end is skipped. While the program runs the file
// is emptied whenever the store holds all of it, and rewritten with only the lines the store
// lacks when notes keep coming until it is large.
//
// A note taken into the store from here adds what it changed in the entry it was made on
// (`before`) to what the store holds now, rather than replacing it: the entry it was made on may
// be an agreement that had not reached the store either, which rests on names flushed to the disk
// only before the base writer stores it.
//
// Threading: one caller at a time (the base writer calls it under its lock), but MarkStored,
// which only reads what never changes, may run beside the others.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/status.h"
#include "datastore/store.h"
#include "syncer/sync_base.h"

namespace brinmoor::syncer {

class NotesJournal {
 public:
  // Takes into `store` the notes that the journal at `path` holds and the store does not, then
  // empties the file (creating it when missing) and keeps it open for appending.
  static Result<std::unique_ptr<NotesJournal>> Open(const std::string& path,
                                                    datastore::Store& store);

  // Appends the note `note` of the entry `name` in the folder `folder` of the profile's record
  // `recordKey`, made on the entry `before` (none: no entry was recorded). Returns its number.
  Result<std::uint64_t> Append(const std::string& profileID, const std::string& recordKey,
                               const std::string& folder, const std::string& name,
                               const std::optional<AgreedEntry>& before, const AgreedEntry& note);

  // The number of the last note appended; 0 before the first.
  std::uint64_t Last() const { return last_; }

  // Records in `txn` that the store holds every note up to number `last`.
  Status MarkStored(datastore::WriteTxn& txn, std::uint64_t last) const;

  // Tells that a transaction that marked `last` stored went to the store; the file is emptied
  // when it holds no later note.
  void Stored(std::uint64_t last);
  // The last number the store holds.
  std::uint64_t Stored() const { return stored_; }

 private:
  NotesJournal(std::string path, std::uint64_t epoch);
  // Opens the file afresh: emptied (std::ios::trunc) or to append to (std::ios::app).
  Status open(std::ios::openmode mode);
  Status write(const std::string& text);

  const std::string path_;
  const std::uint64_t epoch_;
  std::uint64_t last_ = 0;
  std::uint64_t stored_ = 0;
  std::ofstream out_;
  std::size_t size_ = 0;  // Of the file, as far as this journal wrote it.
  bool cut_ = false;      // The last write failed, perhaps part way through a line.
  // The lines the store may still lack, by number, for a rewrite of the file.
  std::deque<std::pair<std::uint64_t, std::string>> unstored_;
};

// The note's change to the entry it was made on, `before`, added to the entry `recorded` that
// the store holds now (none: none is recorded).
AgreedEntry TakeOnNote(const std::optional<AgreedEntry>& recorded,
                       const std::optional<AgreedEntry>& before, const AgreedEntry& note);

}  // namespace brinmoor::syncer
