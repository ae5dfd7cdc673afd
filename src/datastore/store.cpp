/*
 * Keeps JSON-encoded keys and caller-supplied JSON values in LMDB, behind a gate that lets
 * transactions overlap but makes closing and map growth wait for them. An operation takes the gate
 * shared, begins an LMDB transaction and hands the caller's function a ReadTxn or WriteTxn, whose
 * cursors copy entries out. A write that fills the map raises a flag on its WriteTxn, and Update
 * then rolls back, doubles the map and runs the function again. The free functions at the end
 * forward to one process-wide Store, which they look up under a mutex of its own.
 */
#include "datastore/store.h"

#include <array>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>

#include "platform/os_error.h"

namespace brinmoor::datastore {
namespace {

// A name's position here is also its handle's index in Store::buckets_, so the two must keep the
// same length and createBuckets must fill them in this order.
constexpr std::array<std::string_view, 4> kBucketNames = {kProfiles, kLog, kRemote, kSynced};

// Borrows the bytes without copying, so they must outlive the LMDB call. The const_cast is there
// because MDB_val has only a mutable pointer; LMDB just reads the keys and values passed in here.
MDB_val valOf(std::string_view bytes) {
  return MDB_val{bytes.size(), const_cast<char*>(bytes.data())};
}

// The view points into LMDB's memory and holds only until the transaction's next write or its end,
// so callers copy or decode it at once.
std::string_view bytesOf(const MDB_val& val) {
  return std::string_view(static_cast<const char*>(val.mv_data), val.mv_size);
}

// LMDB's own codes lie in a range of their own; any other is the system's. For those LMDB's
// mdb_strerror would give, on Windows, text formatted into a buffer of its own stack frame.
std::string mdbText(int rc) {
  // LMDB's codes are negative: MDB_NOTFOUND, -30798, falls inside the range, while a system error
  // such as 2 falls outside it.
  if (rc >= MDB_KEYEXIST && rc <= MDB_LAST_ERRCODE) return mdb_strerror(rc);
  return platform::SystemErrorText(rc);
}

Status mdbError(int rc) {
  return Status::Error(kStoreError, mdbText(rc), rc);
}

Status notFound() {
  return Status::Error(kNotFound, "Value not found");
}

Status closed() {
  return Status::Error(kClosed, "the store is not open");
}

// The key's JSON text. Bytes that are not UTF-8 are refused rather than replaced, so that two
// different keys never share one stored key.
Result<std::string> encodeKey(std::string_view key) {
  try {
    // dump() in its default strict mode throws on invalid UTF-8, which the handler turns into a
    // Status. Quotes inside the key are escaped: a"b is stored as "a\"b".
    return nlohmann::json(std::string(key)).dump();
  } catch (const nlohmann::json::exception& e) {
    return Status::Error("encoding key: " + std::string(e.what()));
  }
}

Result<std::string> decodeKey(std::string_view stored) {
  // With exceptions off, malformed text gives a discarded value, which is not a string either, so
  // the one test below refuses both broken JSON and other types, such as a bare 12.
  nlohmann::json text = nlohmann::json::parse(stored, nullptr, /*allow_exceptions=*/false);
  if (!text.is_string()) {
    return Status::Error("decoding key: the stored key " + std::string(stored) +
                         " is not a JSON text");
  }
  return text.get<std::string>();
}

}  // namespace

// ---- Cursor

bool Cursor::First() {
  return move(MDB_FIRST);
}
bool Cursor::Last() {
  return move(MDB_LAST);
}
// On a cursor that has not been moved yet LMDB treats this as First, and Prev as Last, so a loop
// may start with either.
bool Cursor::Next() {
  return move(MDB_NEXT);
}
bool Cursor::Prev() {
  return move(MDB_PREV);
}

bool Cursor::Seek(std::string_view prefix) {
  valid_ = false;
  if (!status_.ok()) return false;
  Result<std::string> stored = encodeKey(prefix);
  if (!stored.ok()) {
    status_ = stored.status();
    return false;
  }
  // Without its closing quote the stored prefix sorts before every key that begins with it.
  seek_ = stored->substr(0, stored->size() - 1);
  return move(MDB_SET_RANGE);
}

// All moves end here. A failure stays in status_ and makes later moves return false at once, while
// running off the end leaves status_ untouched. A loop that ends on false must therefore look at
// status() to tell the two apart.
bool Cursor::move(MDB_cursor_op op) {
  valid_ = false;
  if (!status_.ok()) return false;
  MDB_val key{}, value{};
  if (op == MDB_SET_RANGE) key = valOf(seek_);
  int rc = mdb_cursor_get(cursor_.get(), &key, &value, op);
  if (rc == MDB_NOTFOUND) return false;
  if (rc != 0) {
    // Goes through the transaction's check rather than mdbError, so that a full map is noted for
    // Update here too.
    status_ = txn_->check(rc);
    return false;
  }
  Result<std::string> text = decodeKey(bytesOf(key));
  if (!text.ok()) {
    status_ = text.status();
    return false;
  }
  key_ = std::move(text).value();
  // Key and value are copied because LMDB's pointers do not survive a later write in the same
  // transaction.
  value_.assign(bytesOf(value));
  valid_ = true;
  return true;
}

Status Cursor::Delete() {
  if (txn_->writer_ == nullptr) {
    return Status::Error("the cursor of a read-only transaction cannot delete");
  }
  if (!valid_) return Status::Error("the cursor stands on no entry");
  // Cleared before the call, so the cursor stands on nothing even if the removal fails. That
  // failure is only returned; it does not enter status_.
  valid_ = false;
  return txn_->check(mdb_cursor_del(cursor_.get(), 0));
}

// ---- ReadTxn and WriteTxn

Status ReadTxn::check(int rc) {
  if (rc == 0) return {};
  // The flag sits on the transaction, not in the returned Status, so Update learns of the full map
  // even when the caller's function drops or rewrites the error.
  if (rc == MDB_MAP_FULL && writer_ != nullptr) writer_->mapFull_ = true;
  return mdbError(rc);
}

Result<MDB_dbi> ReadTxn::bucket(std::string_view name) const {
  for (std::size_t i = 0; i < kBucketNames.size(); ++i) {
    if (kBucketNames[i] == name) return store_.buckets_[i];
  }
  return Status::Error(kUnknownBucket, "unknown bucket \"" + std::string(name) + "\"");
}

Result<std::string> ReadTxn::Get(std::string_view bucketName, std::string_view key) {
  Result<MDB_dbi> dbi = bucket(bucketName);
  if (!dbi.ok()) return dbi.status();
  Result<std::string> stored = encodeKey(key);
  if (!stored.ok()) return stored.status();
  MDB_val k = valOf(*stored), value{};
  int rc = mdb_get(txn_, *dbi, &k, &value);
  if (rc == MDB_NOTFOUND) return notFound();
  if (rc != 0) return check(rc);
  // Copied while the transaction is still open; the bytes belong to the map.
  return std::string(bytesOf(value));
}

Result<Cursor> ReadTxn::OpenCursor(std::string_view bucketName) {
  Result<MDB_dbi> dbi = bucket(bucketName);
  if (!dbi.ok()) return dbi.status();
  MDB_cursor* raw = nullptr;
  if (int rc = mdb_cursor_open(txn_, *dbi, &raw); rc != 0) return check(rc);
  return Cursor(MdbCursor(raw), *this);
}

Result<std::size_t> ReadTxn::Count(std::string_view bucketName) {
  Result<MDB_dbi> dbi = bucket(bucketName);
  if (!dbi.ok()) return dbi.status();
  MDB_stat stat{};
  if (int rc = mdb_stat(txn_, *dbi, &stat); rc != 0) return check(rc);
  return std::size_t{stat.ms_entries};
}

Status WriteTxn::Put(std::string_view bucketName, std::string_view key,
                     std::string_view valueJson) {
  Result<MDB_dbi> dbi = bucket(bucketName);
  if (!dbi.ok()) return dbi.status();
  Result<std::string> stored = encodeKey(key);
  if (!stored.ok()) return stored.status();
  // LMDB applies its key size limit to this encoded form, so the quotes and escapes count towards
  // it.
  MDB_val k = valOf(*stored), v = valOf(valueJson);
  return check(mdb_put(txn_, *dbi, &k, &v, 0));
}

Status WriteTxn::Delete(std::string_view bucketName, std::string_view key) {
  Result<MDB_dbi> dbi = bucket(bucketName);
  if (!dbi.ok()) return dbi.status();
  Result<std::string> stored = encodeKey(key);
  if (!stored.ok()) return stored.status();
  MDB_val k = valOf(*stored);
  int rc = mdb_del(txn_, *dbi, &k, nullptr);
  if (rc == MDB_NOTFOUND) return {};
  return check(rc);
}

// ---- Store

Store::Store(MdbEnv env, FileLock lock, std::size_t mapSize)
    : env_(std::move(env)), lock_(std::move(lock)), mapSize_(mapSize) {}

Store::~Store() {
  (void)Close();
}

Result<std::shared_ptr<Store>> Store::Open(const std::string& filename,
                                           const OpenOptions& options) {
  // The lock comes before any LMDB call, so another instance cannot be using the file while this
  // one opens it. On the early failures below, env is destroyed before lock, which keeps that
  // order on the way out.
  Result<FileLock> lock = FileLock::Acquire(filename, options.lockWait);
  if (!lock.ok()) return lock.status();

  auto failure = [&](int rc) {
    const ErrorKind& kind =
        rc == MDB_INVALID || rc == MDB_VERSION_MISMATCH ? kNotAStore : kStoreError;
    return Status::Error(kind, "Error opening the store " + filename + ": " + mdbText(rc), rc);
  };
  MDB_env* raw = nullptr;
  if (int rc = mdb_env_create(&raw); rc != 0) return failure(rc);
  MdbEnv env(raw);
  // LMDB accepts the number of named databases only before the environment is opened.
  if (int rc = mdb_env_set_maxdbs(env.get(), kBucketNames.size()); rc != 0) return failure(rc);
  if (int rc = mdb_env_set_mapsize(env.get(), options.initialMapSize); rc != 0) {
    return failure(rc);
  }
  // One file rather than a folder; read-only transactions are not bound to their thread. Only
  // this user may read it: it holds every profile's credentials.
  if (int rc = mdb_env_open(env.get(), filename.c_str(), MDB_NOSUBDIR | MDB_NOTLS, 0600); rc != 0) {
    return failure(rc);
  }
  // The size is read back because LMDB raises a requested map that is smaller than the data
  // already in the file. grow must double the real size.
  MDB_envinfo info{};
  if (int rc = mdb_env_info(env.get(), &info); rc != 0) return failure(rc);

  // The constructor is private, so std::make_shared cannot reach it.
  std::shared_ptr<Store> store(new Store(std::move(env), std::move(lock).value(), info.me_mapsize));
  if (Status s = store->createBuckets(); !s.ok()) {
    (void)store->Close();
    return s;
  }
  return store;
}

// Runs without the gate, as no other thread has the store yet. The handles become usable by later
// transactions only once this one commits, so all four are opened in one transaction or the store
// is not opened.
Status Store::createBuckets() {
  MDB_txn* raw = nullptr;
  if (int rc = mdb_txn_begin(env_.get(), nullptr, 0, &raw); rc != 0) return mdbError(rc);
  MdbTxn txn(raw);
  for (std::size_t i = 0; i < kBucketNames.size(); ++i) {
    std::string name(kBucketNames[i]);
    if (int rc = mdb_dbi_open(txn.get(), name.c_str(), MDB_CREATE, &buckets_[i]); rc != 0) {
      return mdbError(rc);
    }
  }
  if (int rc = txn.Commit(); rc != 0) return mdbError(rc);
  return {};
}

Status Store::Close() {
  std::unique_lock gate(gate_);
  // The environment goes first: releasing the lock earlier would let another instance in while
  // this one still has the file mapped. Both steps do nothing on a second call.
  env_.reset();
  lock_ = FileLock();
  return {};
}

std::size_t Store::MapSize() const {
  std::shared_lock gate(gate_);
  return mapSize_;
}

Result<std::string> Store::Get(std::string_view bucket, std::string_view key) {
  std::string value;
  Status s = View([&](ReadTxn& txn) -> Status {
    Result<std::string> found = txn.Get(bucket, key);
    if (!found.ok()) return found.status();
    value = std::move(found).value();
    return {};
  });
  if (!s.ok()) return s;
  return value;
}

Status Store::Put(std::string_view bucket, std::string_view key, std::string_view valueJson) {
  return Update([&](WriteTxn& txn) { return txn.Put(bucket, key, valueJson); });
}

Status Store::Delete(std::string_view bucket, std::string_view key) {
  return Update([&](WriteTxn& txn) { return txn.Delete(bucket, key); });
}

Status Store::View(const std::function<Status(ReadTxn&)>& fn) {
  std::shared_lock gate(gate_);
  if (!env_) return closed();
  MDB_txn* raw = nullptr;
  if (int rc = mdb_txn_begin(env_.get(), nullptr, MDB_RDONLY, &raw); rc != 0) {
    return mdbError(rc);
  }
  // Declared after the gate, so the transaction ends before the gate is let go and Close can never
  // unmap the file under it.
  MdbTxn txn(raw);
  ReadTxn view(*this, txn.get());
  return fn(view);
}

Status Store::Update(const std::function<Status(WriteTxn&)>& fn) {
  for (;;) {
    // The map size this try ran with; grow compares it to see whether the map has been enlarged
    // since.
    std::size_t sizeSeen;
    {
      std::shared_lock gate(gate_);
      if (!env_) return closed();
      sizeSeen = mapSize_;
      MDB_txn* raw = nullptr;
      if (int rc = mdb_txn_begin(env_.get(), nullptr, 0, &raw); rc != 0) return mdbError(rc);
      MdbTxn txn(raw);
      WriteTxn update(*this, txn.get());
      Status s = fn(update);
      // Tested before the function's own result: after a full map neither its success nor its
      // error counts, since it runs again.
      if (!update.mapFull_) {
        if (!s.ok()) return s;
        int rc = txn.Commit();
        // The commit itself may also run out of map; that case falls through to grow like a failed
        // write.
        if (rc != MDB_MAP_FULL) return rc == 0 ? Status() : mdbError(rc);
      }
      // The transaction is rolled back here, before the map may change.
    }
    // Called outside the block because grow takes the gate exclusively and would wait forever for
    // this thread's own shared hold.
    if (Status s = grow(sizeSeen); !s.ok()) return s;
  }
}

Status Store::grow(std::size_t sizeSeen) {
  std::unique_lock gate(gate_);
  if (!env_) return closed();
  // If two writers both fill a 64 MiB map, the first doubles it to 128 MiB; the second arrives
  // with 64 as its seen size, finds 128 and just retries.
  if (mapSize_ > sizeSeen) return {};  // another writer grew it meanwhile
  std::size_t next = mapSize_ * 2;
  if (int rc = mdb_env_set_mapsize(env_.get(), next); rc != 0) return mdbError(rc);
  // Recorded only after LMDB accepted the size, so a failed growth leaves the old value in force.
  mapSize_ = next;
  return {};
}

// ---- The process-wide store

namespace {

// Never destroyed: threads may still reach the store while the process ends.
struct ProcessStore {
  std::mutex mu;
  std::shared_ptr<Store> ds;  // Guarded by mu; absent before Open and after Close.
};

ProcessStore& processStore() {
  static ProcessStore* store = new ProcessStore;
  return *store;
}

}  // namespace

Status Open(const std::string& filename) {
  return Open(filename, OpenOptions{});
}

Status Open(const std::string& filename, const OpenOptions& options) {
  auto alreadyOpen = [] { return Status::Error("the store is already open"); };
  ProcessStore& process = processStore();
  {
    std::lock_guard lock(process.mu);
    if (process.ds) return alreadyOpen();
  }
  // Not under the lock: the wait for another instance may last a minute, and Handle must not.
  Result<std::shared_ptr<Store>> opened = Store::Open(filename, options);
  if (!opened.ok()) return opened.status();
  std::lock_guard lock(process.mu);
  // Checked again because another thread may have installed its store during the unlocked wait.
  // The store opened here is then closed by its destructor on return.
  if (process.ds) return alreadyOpen();
  process.ds = std::move(opened).value();
  return {};
}

Status Close() {
  std::shared_ptr<Store> store;
  {
    ProcessStore& process = processStore();
    std::lock_guard lock(process.mu);
    // Taken out under the mutex but closed after it is released, so Handle does not block while
    // Close waits for running transactions; it returns null from here on.
    store = std::exchange(process.ds, nullptr);
  }
  if (!store) return {};
  return store->Close();
}

std::shared_ptr<Store> Handle() {
  ProcessStore& process = processStore();
  std::lock_guard lock(process.mu);
  return process.ds;
}

Result<std::string> Get(std::string_view bucket, std::string_view key) {
  // The local shared_ptr keeps the object alive through the call. If Close gets in between, the
  // store's own check answers kClosed.
  std::shared_ptr<Store> store = Handle();
  if (!store) return closed();
  return store->Get(bucket, key);
}

Status Put(std::string_view bucket, std::string_view key, std::string_view valueJson) {
  std::shared_ptr<Store> store = Handle();
  if (!store) return closed();
  return store->Put(bucket, key, valueJson);
}

Status Delete(std::string_view bucket, std::string_view key) {
  std::shared_ptr<Store> store = Handle();
  if (!store) return closed();
  return store->Delete(bucket, key);
}

}  // namespace brinmoor::datastore
