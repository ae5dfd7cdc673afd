// FakeTree: one side of a synchronised pair held in memory, and its entries as Syncers, for tests
// that need entries without a disk or a server. Entries are snapshots like the real ones: they
// answer Exists, IsDir, Size and Modified from the moment they were made, while the operations
// that change the side (Write, Delete, Rename, CreateDir) and Current look at the tree as it is
// now. A test can therefore change the tree behind an entry's back, make any operation fail, or
// hold an operation up at its start.
//
// The texts of the fake's errors are those of the local side where one exists ("file does not
// exist", "Can't create directory, name already exists", "Can't call rename on a directory",
// "Can't start monitoring a non-directory", "short write").
//
// Thread-safe: a tree and its journal may be used from any thread; hooks run without the tree's
// lock held, so a hook may edit the tree or wait.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/status.h"
#include "base/time_text.h"
#include "support/eventually.h"
#include "syncer/syncer.h"

namespace brinmoor::testing {

enum class FakeOp {
  kCreateDir,
  kCurrent,
  kDelete,
  kOpen,
  kRename,
  kStartMonitor,
  kStopMonitor,
  kWrite
};

// The effects of the entries' operations in the order they happened, shared by the trees of one
// test, one line each: "<label> <operation> <path>", for instance "remote Write /a.txt". Only
// operations that succeeded are written; Open and Current are not written.
class Journal {
 public:
  void Add(std::string line);
  std::vector<std::string> Lines() const;
  void Clear();

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;  // Guarded by mu_.
};

class FakeTree : public std::enable_shared_from_this<FakeTree> {
 public:
  // A tree whose root folder has the identity `base` and exists; the paths below it are joined
  // with `separator` (use '\\' for a local tree as Windows writes it).
  static std::shared_ptr<FakeTree> Make(std::string label, std::string base, char separator = '/',
                                        std::shared_ptr<Journal> journal = nullptr);

  // Paths are "" for the root and otherwise begin with the separator ("/a/b.txt").
  void PutFile(const std::string& path, const std::string& content, base::Time modified);
  void PutDir(const std::string& path);
  // Removes the path and everything below it.
  void Remove(const std::string& path);

  bool Has(const std::string& path) const;
  bool IsDir(const std::string& path) const;
  // The content of a file; empty for anything else.
  std::string Content(const std::string& path) const;
  // The modification time of a file; the zero time for anything else.
  base::Time ModifiedOf(const std::string& path) const;
  // Every path, sorted (the root "" first).
  std::vector<std::string> Paths() const;

  // An entry for `path`, its snapshot taken now; a missing path gives a missing entry.
  std::shared_ptr<syncer::Syncer> Entry(const std::string& path);
  // The same entry marked as reported removed (Deleted() true).
  std::shared_ptr<syncer::Syncer> DeletedEntry(const std::string& path);

  // From now on every call of `op` fails with `error` before doing anything; an OK status ends
  // the failures.
  void Fail(FakeOp op, Status error);
  // From now on `hook` runs with the entry's path at the start of every call of `op`, before the
  // failure of Fail is looked at. An empty function removes it.
  void OnCall(FakeOp op, std::function<void(const std::string& path)> hook);

  // How many times `op` was called on this tree's entries, failed calls included.
  int Calls(FakeOp op) const;
  // The folders watched now, one "<profile identity> <path>" each, sorted.
  std::vector<std::string> Watches() const;

  const std::string& label() const { return label_; }
  const std::string& base() const { return base_; }
  char separator() const { return separator_; }
  const std::shared_ptr<Journal>& journal() const { return journal_; }

 private:
  friend class FakeEntry;
  struct Node {
    bool isDir = false;
    std::string content;
    base::Time modified{};
  };

  FakeTree(std::string label, std::string base, char separator, std::shared_ptr<Journal> journal);

  std::optional<Node> find(const std::string& path) const;
  // Counts the call, runs its hook and answers the injected failure, if any.
  Status enter(FakeOp op, const std::string& path);
  void record(const std::string& operation, const std::string& path);
  // Whether `path` is `top` or lies below it.
  bool below(const std::string& path, const std::string& top) const;

  const std::string label_;
  const std::string base_;
  const char separator_;
  const std::shared_ptr<Journal> journal_;

  mutable std::mutex mu_;
  std::map<std::string, Node> nodes_;  // Guarded by mu_.
  // (profile identity, path) pairs.
  std::set<std::pair<std::string, std::string>> watches_;            // Guarded by mu_.
  std::map<FakeOp, Status> failures_;                                // Guarded by mu_.
  std::map<FakeOp, std::function<void(const std::string&)>> hooks_;  // Guarded by mu_.
  std::map<FakeOp, int> calls_;                                      // Guarded by mu_.
};

// A barrier for hooks that hold an operation up: the hook calls Pass, the test waits until the
// operation has arrived and then opens the gate for it and every later one.
class Gate {
 public:
  // Marks one arrival and waits until Open.
  void Pass();
  // Waits until at least `n` arrivals; a failure when the deadline passed first.
  ::testing::AssertionResult WaitForArrivals(int n, std::chrono::milliseconds deadline = kPatience);
  void Open();

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  int arrivals_ = 0;   // Guarded by mu_.
  bool open_ = false;  // Guarded by mu_.
};

}  // namespace brinmoor::testing
