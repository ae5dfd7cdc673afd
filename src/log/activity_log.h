// The activity log: short entries about failures and noteworthy events, each with the local time
// it was written and a type word naming the side it concerns, kept in the store's "log" bucket
// (so they survive restarts) and trimmed to the newest 10,000.
//
// Threading: every function may be called from any thread; each is one transaction of the
// process-wide store (datastore/store.h), which must be open. The store lets one writer in at a
// time, so entries and trims never interleave.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"

namespace brinmoor::log {

// Type words the program writes.
inline constexpr std::string_view kLocal = "local";
inline constexpr std::string_view kRemote = "remote";
inline constexpr std::string_view kBoth = "Both";

// The log keeps at most this many entries; a new one beyond it pushes out the oldest.
inline constexpr std::size_t kMaxEntries = 10000;
// Entries per page of Get.
inline constexpr int kPageSize = 25;

// One entry; stored as JSON with the keys "when", "type" and "log", in this order, followed by
// "profile" when it names one and by "count" and "last" once it has repeated. Entries written
// before these keys existed read as a single entry of no profile.
struct Entry {
  std::string When;  // local time, RFC 3339 to the second with the zone offset
  std::string Type;
  std::string Log;
  std::string Profile;  // the name of the profile it concerns; empty for the whole program
  int Count = 1;        // how often it was written, the first time included
  std::string Last;     // when it was written last; empty for a single entry
  bool operator==(const Entry&) const = default;
};

// Writes one entry and trims the log, in one transaction. The key is the time it is written,
// "_" and the type word; a different entry stored under that key already (one of the same type
// in the same second) stays, the new one taking the key with "_" and a four-digit number added.
// The same text of the same type and profile written again (a failure met at every pass) is not
// a new entry: the earlier one counts one more, takes the time as its last and moves to the new
// key, so it is found among the newest. Never fails for the caller: when the entry cannot be
// stored or the log cannot be trimmed (the store closed, a full disk), the process ends with a
// message on standard error.
void New(std::string_view entry, std::string_view type, std::string_view profile = {});

// Called by the program's shutdown just before it closes the store: from then on New drops its
// entries, so a task that reports a failure while the process ends neither ends it a second
// time nor adds a message to the shutdown's own.
void BeginShutdown();

// Removes the oldest entries beyond kMaxEntries, in one write transaction whose cost follows
// the number removed, not the size of the log.
Status trimOldLogs();

// One page of at most 25 entries, newest first. A non-empty `type` keeps only the entries of
// exactly that type word (the others are not counted for the page). Page numbers below 0 give
// the first page; a page past the end is an empty list.
Result<std::vector<Entry>> Get(std::string_view type, int page);

}  // namespace brinmoor::log
