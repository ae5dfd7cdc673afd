// Sets of remote identifiers that the change poller treats specially, one process-wide set for
// each purpose:
//
// - ignore(): the identifiers of the entries that a Write, Delete, Rename or CreateDir of this
//   program is changing on the server right now. A pass skips them in both the stored and the
//   fresh listing of their folder, so the program's own change is not reported back to it.
//   Operations on one identifier may overlap (two profiles sharing a server folder), so the set
//   counts them: an identifier stays in it until the last of its operations has ended.
// - ownRemovals(): the identifiers of files that the program itself took off the server while
//   the file lives on: a Write whose upload failed after it had deleted the old copy, and a file
//   moved aside by Rename. A pass that no longer finds such a file must not take that for a
//   removal by someone else, which would delete the local file (after a failed upload the only
//   copy left, after a move aside the newer version). Cleared when a Write of the identifier
//   succeeds, or when the file is listed on the server again.
//
// Threading: every operation takes the set's readers-writer lock for that one operation only.
#pragma once

#include <cstddef>
#include <map>
#include <set>
#include <shared_mutex>
#include <string>

namespace brinmoor::remote {

// Identifiers, each held as many times as it was added; it leaves with its last removal. A
// removal of an identifier not held does nothing.
class ignoreFiles {
 public:
  void add(const std::string& identifier);
  void remove(const std::string& identifier);
  bool has(const std::string& identifier) const;

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, std::size_t> holds_;  // Guarded by mu_; every count above zero.
};

// Identifiers marked or not: a mark stands until it is removed, however often it was set.
class markedFiles {
 public:
  void add(const std::string& identifier);
  void remove(const std::string& identifier);
  bool has(const std::string& identifier) const;

 private:
  mutable std::shared_mutex mu_;
  std::set<std::string> ids_;  // Guarded by mu_.
};

ignoreFiles& ignore();
markedFiles& ownRemovals();

// Holds an identifier in ignore() for the lifetime of the object.
class IgnoreWhile {
 public:
  explicit IgnoreWhile(std::string identifier);
  ~IgnoreWhile();
  IgnoreWhile(const IgnoreWhile&) = delete;
  IgnoreWhile& operator=(const IgnoreWhile&) = delete;

 private:
  std::string identifier_;
};

}  // namespace brinmoor::remote
