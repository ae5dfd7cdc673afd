#include "syncer/notes_journal.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "platform/os_error.h"
#include "platform/private_files.h"
#include "syncer/base_writer.h"

namespace brinmoor::syncer {

namespace {

using json = nlohmann::json;

// In the bucket of the records, beside them: no record's key is a word.
constexpr std::string_view kMarkKey = "notes journal";

// The size from which a file that is never caught up with is rewritten with what it must keep.
constexpr std::size_t kRewriteAt = std::size_t{4} << 20;

std::filesystem::path toPath(const std::string& utf8) {
  return std::filesystem::path(
      std::u8string_view(reinterpret_cast<const char8_t*>(utf8.data()), utf8.size()));
}

// The errno value a failed stream operation left, or EIO when the library left none.
int lastErrno() {
  return errno != 0 ? errno : EIO;
}

// What the store holds of the journal: the epoch of its lines and the last number among them.
struct Mark {
  std::uint64_t epoch = 0;
  std::uint64_t stored = 0;
};

Result<Mark> readMark(datastore::ReadTxn& txn) {
  Result<std::string> text = txn.Get(datastore::kSynced, kMarkKey);
  if (!text) {
    if (text.status().Is(datastore::kNotFound)) return Mark{};
    return text.status();
  }
  json mark = json::parse(*text, nullptr, false);
  if (!mark.is_object()) return Mark{};
  return Mark{mark.value("epoch", std::uint64_t{0}), mark.value("stored", std::uint64_t{0})};
}

Status writeMark(datastore::WriteTxn& txn, const Mark& mark) {
  return txn.Put(datastore::kSynced, kMarkKey,
                 json{{"epoch", mark.epoch}, {"stored", mark.stored}}.dump());
}

struct Line {
  std::uint64_t seq = 0;
  std::string profileID;
  std::string recordKey;
  std::string folder;
  std::string name;
  std::optional<AgreedEntry> before;
  AgreedEntry note;
};

// The lines of epoch `epoch` after number `after`, in their order. Lines of other epochs were
// taken into the store already; one cut short (the process ended while it was written) or
// otherwise unreadable holds nothing to take.
Result<std::vector<Line>> readLines(const std::string& path, std::uint64_t epoch,
                                    std::uint64_t after) {
  std::vector<Line> lines;
  std::error_code ec;
  if (!std::filesystem::exists(toPath(path), ec)) return lines;
  std::ifstream in(toPath(path), std::ios::binary);
  if (!in) return platform::ErrnoStatus("open", path, lastErrno());
  for (std::string text; std::getline(in, text);) {
    json item = json::parse(text, nullptr, false);
    if (!item.is_object() || item.value("epoch", std::uint64_t{0}) != epoch) continue;
    Line line;
    line.seq = item.value("seq", std::uint64_t{0});
    if (line.seq <= after) continue;
    line.profileID = item.value("profile", std::string());
    line.recordKey = item.value("key", std::string());
    line.folder = item.value("folder", std::string());
    line.name = item.value("name", std::string());
    std::optional<AgreedEntry> note = DecodeEntry(item.value("note", json()));
    if (!note || line.recordKey.empty() || line.name.empty()) continue;
    line.note = *note;
    line.before = DecodeEntry(item.value("before", json()));
    lines.push_back(std::move(line));
  }
  if (in.bad()) return platform::ErrnoStatus("read", path, lastErrno());
  std::sort(lines.begin(), lines.end(), [](const Line& a, const Line& b) { return a.seq < b.seq; });
  return lines;
}

}  // namespace

AgreedEntry TakeOnNote(const std::optional<AgreedEntry>& recorded,
                       const std::optional<AgreedEntry>& before, const AgreedEntry& note) {
  // No entry recorded reads as a file that was never agreed on, as the notes begin from.
  const AgreedEntry unknown{false, 0, {}, true};
  const AgreedEntry& from = before.value_or(unknown);
  AgreedEntry taken = recorded.value_or(unknown);
  auto take = [&](auto AgreedEntry::*field) {
    if (note.*field != from.*field) taken.*field = note.*field;
  };
  take(&AgreedEntry::isDir);
  take(&AgreedEntry::size);
  take(&AgreedEntry::modified);
  take(&AgreedEntry::pending);
  take(&AgreedEntry::sending);
  take(&AgreedEntry::sent);
  take(&AgreedEntry::receiving);
  return taken;
}

NotesJournal::NotesJournal(std::string path, std::uint64_t epoch)
    : path_(std::move(path)), epoch_(epoch) {}

Result<std::unique_ptr<NotesJournal>> NotesJournal::Open(const std::string& path,
                                                         datastore::Store& store) {
  std::uint64_t epoch = 0;
  Status taken = store.Update([&](datastore::WriteTxn& txn) -> Status {
    Result<Mark> mark = readMark(txn);
    if (!mark) return mark.status();
    Result<std::vector<Line>> lines = readLines(path, mark->epoch, mark->stored);
    if (!lines) return lines.status();
    // Each record read and written once, its notes taken on in their order.
    struct Taken {
      std::map<std::string, AgreedEntry> recorded;
      RecordWrites writes;
    };
    std::map<std::tuple<std::string, std::string, std::string>, Taken> records;
    for (const Line& line : *lines) {
      auto [at, added] = records.try_emplace({line.profileID, line.recordKey, line.folder});
      Taken& record = at->second;
      if (added) {
        Result<std::map<std::string, AgreedEntry>> recorded =
            RecordedEntries(txn, line.profileID, line.recordKey, line.folder);
        if (!recorded) return recorded.status();
        record.recorded = std::move(*recorded);
      }
      std::optional<AgreedEntry> now;
      if (auto found = record.recorded.find(line.name); found != record.recorded.end()) {
        now = found->second;
      }
      AgreedEntry entry = TakeOnNote(now, line.before, line.note);
      record.recorded[line.name] = entry;
      record.writes[line.name] = entry;
    }
    for (const auto& [identity, record] : records) {
      const auto& [profileID, recordKey, folder] = identity;
      if (Status s = ApplyToRecord(txn, profileID, recordKey, folder, record.writes); !s.ok()) {
        return s;
      }
    }
    // The lines read belong to the epoch before from now on, so none is taken in twice, even
    // should the process end before the file is emptied.
    epoch = mark->epoch + 1;
    return writeMark(txn, Mark{epoch, 0});
  });
  if (!taken.ok()) return taken;
  RecordsWritten();
  std::unique_ptr<NotesJournal> journal(new NotesJournal(path, epoch));
  if (Status s = journal->open(std::ios::trunc); !s.ok()) return s;
  if (Result<bool> narrowed = platform::KeepPrivate(path); !narrowed) return narrowed.status();
  return journal;
}

Result<std::uint64_t> NotesJournal::Append(const std::string& profileID,
                                           const std::string& recordKey, const std::string& folder,
                                           const std::string& name,
                                           const std::optional<AgreedEntry>& before,
                                           const AgreedEntry& note) {
  if (!out_.is_open()) {
    if (Status s = open(std::ios::app); !s.ok()) return s;
  }
  const std::uint64_t seq = last_ + 1;
  json line{{"epoch", epoch_},  {"seq", seq},   {"profile", profileID},     {"key", recordKey},
            {"folder", folder}, {"name", name}, {"note", EncodeEntry(note)}};
  if (before) line["before"] = EncodeEntry(*before);
  std::string text = line.dump() + '\n';
  // After a write that failed part way, the line begins on a line of its own.
  if (cut_) text.insert(text.begin(), '\n');
  if (Status s = write(text); !s.ok()) {
    cut_ = true;
    return s;
  }
  cut_ = false;
  last_ = seq;
  size_ += text.size();
  unstored_.emplace_back(seq, std::move(text));
  return seq;
}

Status NotesJournal::MarkStored(datastore::WriteTxn& txn, std::uint64_t last) const {
  return writeMark(txn, Mark{epoch_, last});
}

void NotesJournal::Stored(std::uint64_t last) {
  stored_ = std::max(stored_, last);
  while (!unstored_.empty() && unstored_.front().first <= stored_) unstored_.pop_front();
  // Should emptying or rewriting fail, the file only grows until the next try; the next start
  // takes in nothing of it that the store holds.
  if (unstored_.empty()) {
    if (open(std::ios::trunc).ok()) size_ = 0;
    return;
  }
  // Notes that keep coming leave the file no moment to be emptied in: once it is large, the
  // lines the store lacks are written to a new file that takes its place whole.
  if (size_ < kRewriteAt) return;
  const std::string fresh = path_ + ".new";
  {
    std::ofstream out(toPath(fresh), std::ios::binary | std::ios::trunc);
    for (const auto& [seq, text] : unstored_) out << text;
    out.flush();
    if (!out) return;
  }
  // Closed first: a file still open cannot be replaced everywhere.
  out_.close();
  std::error_code ec;
  std::filesystem::rename(toPath(fresh), toPath(path_), ec);
  if (!ec) {
    (void)platform::KeepPrivate(path_);
    size_ = 0;
    for (const auto& [seq, text] : unstored_) size_ += text.size();
  }
  (void)open(std::ios::app);
}

Status NotesJournal::write(const std::string& text) {
  errno = 0;
  // With one call, so that a process ending meanwhile leaves at most this line cut short.
  out_.write(text.data(), static_cast<std::streamsize>(text.size()));
  out_.flush();
  if (out_) return Status();
  const int error = lastErrno();
  // Closed, so that the next note tries a file opened afresh.
  out_.close();
  return platform::ErrnoStatus("write", path_, error);
}

Status NotesJournal::open(std::ios::openmode mode) {
  out_.close();
  errno = 0;
  out_.open(toPath(path_), std::ios::binary | mode);
  if (!out_) return platform::ErrnoStatus("open", path_, lastErrno());
  return Status();
}

}  // namespace brinmoor::syncer
