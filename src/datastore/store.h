// The local store: everything the program remembers between runs, in one LMDB file ("sync.ds")
// divided into four buckets, "profiles", "log", "remote" and "synced". Keys are texts and are
// stored as their JSON encoding (with the quotes); values are JSON texts that callers encode and
// decode themselves. FORMAT.md describes the bytes.
//
// Threading: every operation may be called from any thread. Read-only transactions run side by
// side; the store lets one write transaction in at a time and a second writer waits for the
// first. Nothing spans two calls: a caller that reads, decides and then writes can be overtaken
// by another thread in between, unless it does all of it inside one Update.
//
// Closing is safe at any moment: Close waits for the transactions under way, and afterwards
// every operation fails with kClosed instead of touching the closed file.
//
// The program uses one process-wide store (Open, Close, Get, Put, Delete, Handle at the end of
// this header); tests may open Store objects of their own on their own files.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "base/status.h"
#include "datastore/file_lock.h"
#include "datastore/lmdb_handles.h"

namespace brinmoor::datastore {

// A key that holds no value. Its text is "Value not found"; callers test for it by kind.
inline constexpr ErrorKind kNotFound{"not found"};
// The store is not open (before Open, after Close).
inline constexpr ErrorKind kClosed{"store not open"};
// A bucket other than the four.
inline constexpr ErrorKind kUnknownBucket{"unknown bucket"};
// The file exists but is not a store; it is left as it was.
inline constexpr ErrorKind kNotAStore{"not a store"};
// Any other failure of the store (a key beyond the size limit, a failed write to the file); the
// details hold LMDB's error code as an int. kLockTimeout (file_lock.h) is the fourth kind.
inline constexpr ErrorKind kStoreError{"store error"};

inline constexpr std::string_view kProfiles = "profiles";
inline constexpr std::string_view kLog = "log";
inline constexpr std::string_view kRemote = "remote";
inline constexpr std::string_view kSynced = "synced";

// How long Open waits for a store that another running instance holds.
inline constexpr std::chrono::milliseconds kLockWait = std::chrono::seconds(60);

struct OpenOptions {
  std::chrono::milliseconds lockWait = kLockWait;
  // The map the store starts with; it grows (doubling) whenever a write needs more.
  std::size_t initialMapSize = std::size_t{64} << 20;
};

class Store;
class ReadTxn;
class WriteTxn;

// A position in one bucket, inside one transaction. It must not outlive the function given to
// View or Update that opened it. Moves say whether the cursor now stands on an entry; at either
// end of the bucket, or on a failure (then status() holds it), it stands on nothing.
class Cursor {
 public:
  Cursor(Cursor&&) noexcept = default;
  Cursor& operator=(Cursor&&) noexcept = default;

  bool First();
  bool Last();
  bool Next();
  bool Prev();
  // Moves to the first entry whose key text begins with `prefix` or sorts after all that do.
  bool Seek(std::string_view prefix);

  bool valid() const { return valid_; }
  // The entry's key text (decoded) and value (its JSON text). Only while valid().
  const std::string& key() const { return key_; }
  const std::string& value() const { return value_; }

  // Removes the entry the cursor stands on; only in a write transaction. Afterwards the cursor
  // stands on nothing: Next moves to the entry after the removed one, Prev to the one before.
  Status Delete();

  // The failure that stopped the cursor, or success.
  const Status& status() const { return status_; }

 private:
  friend class ReadTxn;
  Cursor(MdbCursor cursor, ReadTxn& txn) : cursor_(std::move(cursor)), txn_(&txn) {}
  bool move(MDB_cursor_op op);

  MdbCursor cursor_;
  ReadTxn* txn_;
  bool valid_ = false;
  std::string key_;
  std::string value_;
  std::string seek_;
  Status status_;
};

// A read-only view of one consistent state of the store, for the duration of a View call.
class ReadTxn {
 public:
  ReadTxn(const ReadTxn&) = delete;
  ReadTxn& operator=(const ReadTxn&) = delete;

  // The value's JSON text; kNotFound when the key holds none.
  Result<std::string> Get(std::string_view bucket, std::string_view key);
  // A cursor over the bucket, standing on nothing until it is moved.
  Result<Cursor> OpenCursor(std::string_view bucket);
  // The number of entries in the bucket, without walking it.
  Result<std::size_t> Count(std::string_view bucket);

 protected:
  ReadTxn(const Store& store, MDB_txn* txn) : store_(store), txn_(txn) {}
  Result<MDB_dbi> bucket(std::string_view name) const;
  // The Status of an LMDB result code; notes a full map for Update.
  Status check(int rc);

  const Store& store_;
  MDB_txn* txn_;
  WriteTxn* writer_ = nullptr;  // This transaction when it is a write transaction.

 private:
  friend class Store;
  friend class Cursor;
};

// A read-write transaction for the duration of an Update call.
class WriteTxn final : public ReadTxn {
 public:
  // Stores `valueJson` under `key`, replacing any value there. The value must be JSON text.
  Status Put(std::string_view bucket, std::string_view key, std::string_view valueJson);
  // Removes `key`; a missing key is not an error.
  Status Delete(std::string_view bucket, std::string_view key);

 private:
  friend class Store;
  friend class ReadTxn;
  WriteTxn(const Store& store, MDB_txn* txn) : ReadTxn(store, txn) { writer_ = this; }

  // Set when a write ran out of map: Update then grows the map and runs the function again.
  bool mapFull_ = false;
};

class Store {
 public:
  // Opens the store file `filename`, creating it (permission bits 0666) when missing, and makes
  // sure the buckets "profiles", "log", "remote" and "synced" exist. Waits at most options.lockWait
  // while another running instance holds the file (kLockTimeout). A file that is not a store fails
  // with kNotAStore and is left untouched; a missing folder fails with platform::kNotExist.
  static Result<std::shared_ptr<Store>> Open(const std::string& filename,
                                             const OpenOptions& options = {});

  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Waits for the transactions under way, then closes the file and releases it for other
  // instances. Success also when already closed.
  Status Close();

  // Single operations, each one transaction of its own.
  Result<std::string> Get(std::string_view bucket, std::string_view key);
  Status Put(std::string_view bucket, std::string_view key, std::string_view valueJson);
  Status Delete(std::string_view bucket, std::string_view key);

  // Runs `fn` in a read-only transaction and returns its result.
  Status View(const std::function<Status(ReadTxn&)>& fn);

  // Runs `fn` in a read-write transaction, committed when `fn` returns success and rolled back
  // otherwise; returns `fn`'s error or the commit's. When a write finds the map full, the
  // transaction is rolled back, the map grows and `fn` runs again from the start, so `fn` must
  // keep its effects inside the transaction.
  //
  // Never call the store (this object or the process-wide functions) from inside `fn` of View
  // or Update: the one writer at a time would wait for itself.
  Status Update(const std::function<Status(WriteTxn&)>& fn);

  // The current size of the map, in bytes.
  std::size_t MapSize() const;

 private:
  friend class ReadTxn;
  Store(MdbEnv env, FileLock lock, std::size_t mapSize);
  Status createBuckets();
  Status grow(std::size_t sizeSeen);

  // Transactions hold it shared; Close and growing the map hold it exclusively, since LMDB lets
  // the map change only while no transaction of the process is under way.
  mutable std::shared_mutex gate_;
  MdbEnv env_;            // Guarded by gate_; null once closed.
  FileLock lock_;         // Guarded by gate_.
  std::size_t mapSize_;   // Guarded by gate_.
  MDB_dbi buckets_[4]{};  // Set once by Open, before the store is shared.
};

// The process-wide store. Open fails when it is already open; a failed Open leaves it absent.
Status Open(const std::string& filename);
Status Open(const std::string& filename, const OpenOptions& options);
// Closes the process-wide store if it is open (waiting for the transactions under way);
// success otherwise, also when called twice.
Status Close();
// The value's JSON text under `key`; kNotFound when there is none, kClosed when not open.
Result<std::string> Get(std::string_view bucket, std::string_view key);
// Stores the JSON text `valueJson` under `key`, replacing any value there.
Status Put(std::string_view bucket, std::string_view key, std::string_view valueJson);
// Removes `key`; a missing key is not an error.
Status Delete(std::string_view bucket, std::string_view key);
// The open process-wide store for callers' own transactions, or null when it is not open. A
// handle kept past Close stays safe to use: its operations then fail with kClosed.
std::shared_ptr<Store> Handle();

}  // namespace brinmoor::datastore
