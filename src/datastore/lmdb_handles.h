// Move-only owners of LMDB's C handles, so that every environment, transaction and cursor is
// released on every path. Used only inside the datastore module.
//
// LMDB's rules that these owners leave to their users:
// - a transaction belongs to one thread at a time (the environment is opened with MDB_NOTLS, so
//   a read-only transaction is not tied to the thread that began it, but it is never shared);
// - a cursor must be closed before its transaction ends: declare an MdbCursor after the MdbTxn
//   it belongs to, so that it is destroyed first;
// - a transaction is never held across a network request or a call into another module.
#pragma once

#include <lmdb.h>

#include <memory>
#include <utility>

namespace brinmoor::datastore {

struct MdbEnvDeleter {
  void operator()(MDB_env* env) const noexcept { mdb_env_close(env); }
};
// An open (or merely created) environment; closing it releases the map and the file.
using MdbEnv = std::unique_ptr<MDB_env, MdbEnvDeleter>;

struct MdbCursorDeleter {
  void operator()(MDB_cursor* cursor) const noexcept { mdb_cursor_close(cursor); }
};
// A cursor; it must die before the transaction it was opened in ends.
using MdbCursor = std::unique_ptr<MDB_cursor, MdbCursorDeleter>;

// A transaction that is aborted unless it was committed: abandoned means rolled back.
class MdbTxn {
 public:
  MdbTxn() = default;
  explicit MdbTxn(MDB_txn* txn) noexcept : txn_(txn) {}
  MdbTxn(MdbTxn&& other) noexcept : txn_(std::exchange(other.txn_, nullptr)) {}
  MdbTxn& operator=(MdbTxn&&) = delete;
  MdbTxn(const MdbTxn&) = delete;
  MdbTxn& operator=(const MdbTxn&) = delete;
  ~MdbTxn() {
    if (txn_ != nullptr) mdb_txn_abort(txn_);
  }

  MDB_txn* get() const noexcept { return txn_; }

  // Commits and gives the handle up; LMDB frees the transaction even when the commit fails.
  int Commit() noexcept { return mdb_txn_commit(std::exchange(txn_, nullptr)); }

 private:
  MDB_txn* txn_ = nullptr;
};

}  // namespace brinmoor::datastore
