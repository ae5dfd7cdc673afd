/*
 * Drives the store through its public calls and checks the outcome from outside as well: the
 * closed file is read with LMDB directly, its mode is looked up, and a helper process takes the
 * part of a second program holding it. Each test works in a temporary folder of its own, so files
 * are not shared between tests. A file is opened again, or read raw, only after its earlier holder
 * has closed it or died, except where the refusal itself is tested. The last test uses the free
 * functions, which share one store across the process, and has to leave it closed.
 */
#include "datastore/store.h"

#include <gtest/gtest.h>
#include <lmdb.h>

#ifndef _WIN32
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#endif

#include <atomic>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "platform/os_error.h"
#include "support/status_matchers.h"
#include "support/temp_dir.h"

#ifndef _WIN32
// POSIX leaves this declaration to the program; posix_spawn needs it to pass on the environment.
extern char** environ;
#endif

namespace brinmoor::datastore {
namespace {

using testing::HasErrorText;
using ::testing::HasSubstr;
using testing::IsOk;
using testing::StatusIs;
using testing::TempDir;

// The raw key bytes and values of one bucket of a closed store file, read with LMDB directly.
std::map<std::string, std::string> rawBucket(const std::string& file, const char* bucket) {
  std::map<std::string, std::string> out;
  MDB_env* env = nullptr;
  EXPECT_EQ(mdb_env_create(&env), 0);
  // Named databases need this limit, set after create and before open; LMDB's default of zero
  // would make mdb_dbi_open fail for every bucket name.
  mdb_env_set_maxdbs(env, 8);
  // MDB_NOSUBDIR makes the path the data file itself; without it LMDB would look for a folder of
  // that name.
  EXPECT_EQ(mdb_env_open(env, file.c_str(), MDB_NOSUBDIR | MDB_RDONLY, 0), 0);
  MDB_txn* txn = nullptr;
  EXPECT_EQ(mdb_txn_begin(env, nullptr, MDB_RDONLY, &txn), 0);
  MDB_dbi dbi;
  // Opened without MDB_CREATE, so a missing bucket is reported as a failure and the caller gets an
  // empty map.
  if (mdb_dbi_open(txn, bucket, 0, &dbi) == 0) {
    MDB_cursor* cursor = nullptr;
    mdb_cursor_open(txn, dbi, &cursor);
    MDB_val k, v;
    // MDB_NOTFOUND ends the loop after the last entry, or at once for an empty bucket.
    for (int rc = mdb_cursor_get(cursor, &k, &v, MDB_FIRST); rc == 0;
         rc = mdb_cursor_get(cursor, &k, &v, MDB_NEXT)) {
      // LMDB hands out pointers into its map that hold only while the transaction lives, and its
      // data has no terminator, so the bytes are copied by length.
      out.emplace(std::string(static_cast<char*>(k.mv_data), k.mv_size),
                  std::string(static_cast<char*>(v.mv_data), v.mv_size));
    }
    mdb_cursor_close(cursor);
  } else {
    ADD_FAILURE() << "no bucket " << bucket;
  }
  // Nothing was written, so abort simply ends the transaction; it must come before the environment
  // is closed.
  mdb_txn_abort(txn);
  mdb_env_close(env);
  return out;
}

// A failed open is recorded without stopping the test, and null is returned. Callers therefore
// follow with ASSERT_TRUE before they use the pointer.
std::shared_ptr<Store> openStore(const std::string& file, OpenOptions options = {}) {
  Result<std::shared_ptr<Store>> store = Store::Open(file, options);
  EXPECT_THAT(store, IsOk());
  return store.ok() ? *store : nullptr;
}

#ifndef _WIN32
// The helper program holding a store in another process until it is released or killed.
class Holder {
 public:
  // Starts the helper with one pipe as its standard input and another as its standard output, and
  // returns once the helper has reported. From then on the store is known to be held, so a test
  // can go straight to its own Open.
  explicit Holder(const std::string& file) {
    int in[2], out[2];
    // Close-on-exec matters here: if the helper inherited the write end of its own input pipe,
    // closing ours would never give it end of file. The copies made by dup2 for descriptors 0 and
    // 1 lose the flag and survive the exec.
    EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::string program = STORE_HOLDER;
    char* argv[] = {program.data(), const_cast<char*>(file.c_str()), nullptr};
    EXPECT_EQ(posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    // The helper's ends are closed on this side. With out[1] still open here, the read below would
    // block forever if the helper ended without writing.
    close(in[0]);
    close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
    // Blocks until the helper has the store open, or has ended (end of file).
    char buf[6] = {};
    // Reads the five letters and leaves the line end in the pipe. End of file (0) and an error
    // (-1) both become an empty string, which fails the comparison.
    ssize_t got = read(stdout_, buf, 5);
    EXPECT_EQ(std::string(buf, got > 0 ? got : 0), "ready") << "the helper did not open the store";
  }
  // Works after Release or Kill too: a closed stdin_ is -1 and a reaped pid_ is 0, and both steps
  // skip those values.
  ~Holder() {
    Release();
    close(stdout_);
  }

  // Lets the helper close the store and end; waits for it.
  void Release() {
    // Set to -1 first, so a second call cannot close an unrelated descriptor that has since been
    // given the same number.
    if (stdin_ >= 0) close(std::exchange(stdin_, -1));
    reap();
  }
  void Kill() {
    // SIGKILL leaves the helper no chance to close the store. The guard matters because kill with
    // pid 0 would signal the test's own process group.
    if (pid_ > 0) kill(pid_, SIGKILL);
    reap();
  }

 private:
  void reap() {
    // Waiting until the process is gone means that its locks are gone as well when this returns.
    // The pid is cleared so that it is waited for once.
    if (pid_ > 0) waitpid(std::exchange(pid_, 0), nullptr, 0);
  }

  pid_t pid_ = 0;
  int stdin_ = -1;
  int stdout_ = -1;
};
#endif

TEST(Store, OpenCreatesTheFileAndBucketsAndReopenKeepsThem) {
  TempDir dir;
  std::string file = dir.Join("sync.ds");
#ifndef _WIN32
  // The umask can only be read by setting it, so it is set to 0 and put back at once.
  mode_t mask = umask(0);
  umask(mask);
#endif

  auto store = openStore(file);
  ASSERT_TRUE(store);
  EXPECT_THAT(store->Put(kRemote, "https://h/x", R"(["a"])"), IsOk());
  // Closed before the raw read below, because LMDB does not allow one process to have the same
  // file open twice.
  EXPECT_THAT(store->Close(), IsOk());

  EXPECT_TRUE(std::filesystem::is_regular_file(file)) << "one file, not a folder";
#ifndef _WIN32
  // On Windows the profile folder's access list keeps other users out.
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  // The expected mode follows the umask in force: with 022, 0600 & ~022 stays 0600.
  EXPECT_EQ(st.st_mode & 0777, 0600 & ~mask) << "the store is for its owner alone";
#endif
  // The returned maps are dropped on purpose: the check is inside rawBucket, which fails the test
  // for a missing bucket and accepts an empty one.
  for (const char* bucket : {"profiles", "log", "remote"}) rawBucket(file, bucket);

  store = openStore(file);
  ASSERT_TRUE(store);
  Result<std::string> kept = store->Get(kRemote, "https://h/x");
  ASSERT_THAT(kept, IsOk());
  EXPECT_EQ(*kept, R"(["a"])");
}

TEST(Store, StoresKeysAsTheirJsonText) {
  TempDir dir;
  std::string file = dir.Join("sync.ds");
  auto store = openStore(file);
  ASSERT_TRUE(store);
  // A plain key, one that differs by a trailing blank, and one that JSON must escape: the five
  // characters of the last become nine bytes, with two added backslashes and two quotes.
  for (const char* key : {"a", "a ", R"(q"b\s)"}) {
    EXPECT_THAT(store->Put(kProfiles, key, R"({"name":"p"})"), IsOk());
  }
  std::vector<std::string> walked;
  EXPECT_THAT(store->View([&](ReadTxn& txn) -> Status {
    Result<Cursor> c = txn.OpenCursor(kProfiles);
    if (!c.ok()) return c.status();
    // A step returns false at the end and on an error alike; the status returned after the loop
    // tells the two apart.
    for (bool on = c->First(); on; on = c->Next()) walked.push_back(c->key());
    return c->status();
  }),
              IsOk());
  // Byte order of the stored keys: the closing quote (0x22) sorts after a blank.
  EXPECT_EQ(walked, (std::vector<std::string>{"a ", "a", R"(q"b\s)"}));
  ASSERT_THAT(store->Close(), IsOk());

  std::map<std::string, std::string> raw = rawBucket(file, "profiles");
  std::map<std::string, std::string> want = {{R"("a")", R"({"name":"p"})"},
                                             {R"("a ")", R"({"name":"p"})"},
                                             {R"("q\"b\\s")", R"({"name":"p"})"}};
  // Comparing whole maps also shows that nothing else was written to the bucket.
  EXPECT_EQ(raw, want);
}

TEST(Store, GetPutDeleteSemantics) {
  TempDir dir;
  auto store = openStore(dir.Join("sync.ds"));
  ASSERT_TRUE(store);

  Result<std::string> missing = store->Get(kProfiles, "never");
  EXPECT_THAT(missing, StatusIs(kNotFound));
  EXPECT_THAT(missing, HasErrorText("Value not found"));
  // Deleting an absent key succeeds, so callers need not look first.
  EXPECT_THAT(store->Delete(kProfiles, "never"), IsOk());

  ASSERT_THAT(store->Put(kProfiles, "k", "1"), IsOk());
  // A second Put under the same key replaces the value and is no error.
  ASSERT_THAT(store->Put(kProfiles, "k", "2"), IsOk());
  EXPECT_EQ(store->Get(kProfiles, "k").value(), "2");
  EXPECT_THAT(store->Get(kLog, "k"), StatusIs(kNotFound)) << "buckets are apart";
  EXPECT_THAT(store->Get(kProfiles, "k "), StatusIs(kNotFound)) << "a trailing space is a key";

  ASSERT_THAT(store->Delete(kProfiles, "k"), IsOk());
  EXPECT_THAT(store->Get(kProfiles, "k"), StatusIs(kNotFound));

  // The byte 0xFF occurs in no UTF-8 text. The blank after it also ends the hex escape, which
  // would otherwise take in the b that follows.
  EXPECT_FALSE(store->Put(kProfiles, "bad \xff byte", "1").ok())
      << "a key that is not UTF-8 would otherwise collide with its replacement";
}

TEST(Store, RefusesUnknownBuckets) {
  TempDir dir;
  auto store = openStore(dir.Join("sync.ds"));
  ASSERT_TRUE(store);
  EXPECT_THAT(store->Get("nope", "k"), StatusIs(kUnknownBucket));
  EXPECT_THAT(store->Put("nope", "k", "1"), StatusIs(kUnknownBucket));
  EXPECT_THAT(store->Delete("nope", "k"), StatusIs(kUnknownBucket));
  // Bucket names are matched exactly: a capital P is another name, and the empty name below is
  // refused too. The status reaches the test as the result of View.
  EXPECT_THAT(store->View([](ReadTxn& txn) { return txn.OpenCursor("Profiles").status(); }),
              StatusIs(kUnknownBucket));
  EXPECT_THAT(store->View([](ReadTxn& txn) { return txn.Count("").status(); }),
              StatusIs(kUnknownBucket));
}

TEST(Store, OpenFailures) {
  TempDir dir;
  // Open may create the file but not the folders above it; the check that "no" does not exist
  // shows that none was left behind.
  Result<std::shared_ptr<Store>> missingFolder = Store::Open(dir.Join("no/such/sync.ds"));
  EXPECT_THAT(missingFolder, StatusIs(platform::kNotExist));
  EXPECT_THAT(missingFolder.status().text(), HasSubstr(dir.Join("no/such")));
  EXPECT_FALSE(std::filesystem::exists(dir.Join("no")));

  // One content is shorter than a page, the other is 20480 bytes, so being too small cannot be the
  // only ground for refusal.
  struct Row {
    const char* name;
    std::string content;
  } rows[] = {
      {"short text", "not a store\n"},
      {"several pages", std::string(5 * 4096, 'x')},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::string file = dir.Join(std::string(row.name) + ".ds");
    testing::WriteFile(file, row.content);
    Result<std::shared_ptr<Store>> store = Store::Open(file);
    EXPECT_THAT(store, StatusIs(kNotAStore));
    EXPECT_THAT(store.status().text(), HasSubstr(file));
    EXPECT_EQ(testing::ReadFile(file), row.content) << "the file must be left untouched";
  }

  // LMDB passes the system's own code on (here for its lock file, which a folder holds the
  // place of); the text is the system's wording of that code.
#ifdef _WIN32
  constexpr int kFolderCode = 5;  // ERROR_ACCESS_DENIED: a folder opened as a file
#else
  constexpr int kFolderCode = EISDIR;
#endif
  std::string blocked = dir.Join("blocked.ds");
  // With MDB_NOSUBDIR, LMDB names its lock file by adding "-lock" to the path, so this folder
  // stands exactly where that file would go.
  std::filesystem::create_directory(blocked + "-lock");
  Result<std::shared_ptr<Store>> noLock = Store::Open(blocked);
  EXPECT_THAT(noLock, HasErrorText("Error opening the store " + blocked + ": " +
                                   platform::SystemErrorText(kFolderCode)));
}

// Linux-only: the second holder of the store is started with posix_spawn.
#ifndef _WIN32
TEST(Store, AnotherProcessHoldingTheStore) {
  TempDir dir;
  std::string file = dir.Join("sync.ds");
  // Long enough to take over a store that has just been freed, short enough to keep the expected
  // time-out brief.
  const OpenOptions shortWait{.lockWait = std::chrono::milliseconds(300)};
  {
    Holder holder(file);
    Result<std::shared_ptr<Store>> store = Store::Open(file, shortWait);
    EXPECT_THAT(store, StatusIs(kLockTimeout));
    EXPECT_THAT(store.status().text(), HasSubstr(file));

    holder.Kill();  // a crashed instance leaves no lock behind
    // The returned pointer is a temporary that goes at the end of the statement, so the store is
    // free again for the next helper.
    EXPECT_TRUE(openStore(file, shortWait));
  }
  {
    // Released while the second one waits: the waiting Open gets the store.
    Holder holder(file);
    // Release may run before or after Open starts to wait, and Open must succeed either way. The
    // 30 seconds are only an upper limit. The join keeps this thread's Release from overlapping
    // the one in the destructor.
    std::thread release([&] { holder.Release(); });
    EXPECT_TRUE(openStore(file, {.lockWait = std::chrono::seconds(30)}));
    release.join();
  }
  {
    // Within one process too, a second open waits: LMDB must never see the file opened twice.
    auto first = openStore(file);
    EXPECT_THAT(Store::Open(file, {.lockWait = {}}), StatusIs(kLockTimeout));
  }
}
#endif

TEST(Store, CursorsWalkBothWaysAndDelete) {
  TempDir dir;
  auto store = openStore(dir.Join("sync.ds"));
  ASSERT_TRUE(store);
  // Put in out of order, so the walks below show the store's order and not that of insertion.
  for (const char* key : {"b", "d", "a", "c", "e"}) {
    ASSERT_THAT(store->Put(kLog, key, std::string("\"") + key + "\""), IsOk());
  }
  // Walks the bucket in a read transaction of its own and joins the keys, so it sees committed
  // entries only.
  auto walk = [&](bool forward) {
    std::string keys;
    EXPECT_THAT(store->View([&](ReadTxn& txn) -> Status {
      Result<Cursor> c = txn.OpenCursor(kLog);
      if (!c.ok()) return c.status();
      for (bool on = forward ? c->First() : c->Last(); on; on = forward ? c->Next() : c->Prev()) {
        EXPECT_EQ(c->value(), "\"" + c->key() + "\"");
        keys += c->key();
      }
      return c->status();
    }),
                IsOk());
    return keys;
  };
  EXPECT_EQ(walk(true), "abcde");
  EXPECT_EQ(walk(false), "edcba");

  // Delete "b" then step on (to "c"), delete "e" (the last) then step back (to "d").
  std::string seen;
  EXPECT_THAT(store->Update([&](WriteTxn& txn) -> Status {
    Result<Cursor> c = txn.OpenCursor(kLog);
    if (!c.ok()) return c.status();
    // A step that fails with an ok status would end the update early yet successfully; the checks
    // of seen and of the final walk catch that.
    if (!c->First() || !c->Next()) return c->status();
    if (Status s = c->Delete(); !s.ok()) return s;
    // After Delete the cursor stands on no entry, and the next step goes to the one that followed:
    // from the deleted "b" to "c".
    EXPECT_FALSE(c->valid());
    if (!c->Next()) return c->status();
    seen += c->key();
    if (!c->Last()) return c->status();
    if (Status s = c->Delete(); !s.ok()) return s;
    EXPECT_FALSE(c->Next()) << "nothing after the last";
    if (!c->Last()) return c->status();
    seen += c->key();
    // Five entries less two deletions. The count is taken inside the transaction, so it must see
    // deletions not yet committed; an error here would undo them.
    return txn.Count(kLog).value() == 3 ? Status() : Status::Error("count");
  }),
              IsOk());
  EXPECT_EQ(seen, "cd");
  EXPECT_EQ(walk(true), "acd");

  // Both kinds of transaction give out the same Cursor type, so Delete compiles here and has to be
  // refused at run time.
  EXPECT_FALSE(store
                   ->View([](ReadTxn& txn) -> Status {
                     Result<Cursor> c = txn.OpenCursor(kLog);
                     if (!c.ok() || !c->First()) return Status::Error("setup");
                     return c->Delete();
                   })
                   .ok())
      << "a read-only cursor cannot delete";
}

TEST(Store, UpdateCommitsOnlyOnSuccess) {
  TempDir dir;
  auto store = openStore(dir.Join("sync.ds"));
  ASSERT_TRUE(store);
  Status failed = store->Update([](WriteTxn& txn) -> Status {
    if (Status s = txn.Put(kProfiles, "x", "1"); !s.ok()) return s;
    // The callback's error undoes the Put before it and comes back unchanged as the result of
    // Update.
    return Status::Error("changed my mind");
  });
  EXPECT_THAT(failed, HasErrorText("changed my mind"));
  EXPECT_THAT(store->Get(kProfiles, "x"), StatusIs(kNotFound));

  // The same key again: the failed update must leave the store able to take new writes.
  EXPECT_THAT(store->Update([](WriteTxn& txn) -> Status {
    if (Status s = txn.Put(kProfiles, "x", "1"); !s.ok()) return s;
    return txn.Put(kProfiles, "y", "2");
  }),
              IsOk());
  EXPECT_THAT(store->Get(kProfiles, "y"), IsOk());
}

TEST(Store, MapGrowsInsteadOfFillingUp) {
  TempDir dir;
  std::string file = dir.Join("sync.ds");
  const OpenOptions small{.initialMapSize = 1 << 20};
  auto store = openStore(file, small);
  ASSERT_TRUE(store);
  // The growth is measured from the size actually in use, which need not equal the size asked for.
  const std::size_t initial = store->MapSize();

  // One value far larger than the map, then many writes from several threads while another reads.
  const std::string huge = "\"" + std::string(8 << 20, 'h') + "\"";
  // The value is 8,388,610 bytes with its quotes, against a map of 1 MiB, so a single write must
  // be able to enlarge the map many times over.
  EXPECT_THAT(store->Put(kRemote, "huge", huge), IsOk());
  const std::string value = "\"" + std::string(64 * 1024, 'v') + "\"";
  std::atomic<bool> writing{true};
  std::thread reader([&] {
    // Until the first writer gets there the key is rightly missing. Any other error fails the
    // test, such as one caused by growing the map under a running read: LMDB allows a resize only
    // while the process has no transaction open.
    while (writing) {
      Result<std::string> got = store->Get(kRemote, "w0-0");
      EXPECT_TRUE(got.ok() || got.status().Is(kNotFound)) << got.status().text();
    }
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < 4; ++w) {
    // The writer's number is captured by value, since the loop variable changes while the threads
    // run.
    writers.emplace_back([&, w] {
      for (int i = 0; i < 40; ++i) {
        std::string key = "w" + std::to_string(w) + "-" + std::to_string(i);
        EXPECT_THAT(store->Put(kRemote, key, value), IsOk());
      }
    });
  }
  // The reader loops until the flag falls, so the flag is cleared after the writers end and before
  // the reader is joined.
  for (std::thread& t : writers) t.join();
  writing = false;
  reader.join();
  EXPECT_GT(store->MapSize(), 8 * initial);
  ASSERT_THAT(store->Close(), IsOk());

  // Opened with the small size again although the file now holds more than 18 million bytes of
  // values: the option must not cut off existing data.
  store = openStore(file, small);
  ASSERT_TRUE(store);
  EXPECT_EQ(store->Get(kRemote, "huge").value().size(), huge.size());
  EXPECT_THAT(store->View([](ReadTxn& txn) -> Status {
    // One huge value and 4 × 40 small ones make 161.
    return txn.Count(kRemote).value() == 161 ? Status() : Status::Error("lost writes");
  }),
              IsOk());
}

TEST(Store, CloseWaitsForTransactionsAndLaterCallsFail) {
  TempDir dir;
  std::string file = dir.Join("sync.ds");
  auto store = openStore(file);
  ASSERT_TRUE(store);

  // The two flags order the threads: Close is not started before the transaction is open, and the
  // transaction does not go on before the closing thread runs.
  std::atomic<bool> inside{false}, closing{false};
  Status updated;
  std::thread writer([&] {
    updated = store->Update([&](WriteTxn& txn) -> Status {
      inside = true;
      while (!closing) std::this_thread::yield();
      // Close has been called by now; this transaction must still run to its end.
      for (int i = 0; i < 2000; ++i) {
        // Many writes keep the transaction open for a while, so that Close meets it still running.
        if (Status s = txn.Put(kLog, "k" + std::to_string(i), "1"); !s.ok()) return s;
      }
      return {};
    });
  });
  while (!inside) std::this_thread::yield();
  std::thread closer([&] {
    // Set before the call: Close waits for the transaction and the transaction waits for this
    // flag, so the other order would hang both.
    closing = true;
    EXPECT_THAT(store->Close(), IsOk());
  });
  writer.join();
  closer.join();
  EXPECT_THAT(updated, IsOk());

  EXPECT_THAT(store->Close(), IsOk()) << "twice";
  EXPECT_THAT(store->Get(kLog, "k1"), StatusIs(kClosed));
  EXPECT_THAT(store->Put(kLog, "k1", "1"), StatusIs(kClosed));
  EXPECT_THAT(store->View([](ReadTxn&) { return Status(); }), StatusIs(kClosed));

  store = openStore(file);
  ASSERT_TRUE(store);
  // The last of the keys k0 to k1999, so the transaction that Close waited for was committed
  // whole.
  EXPECT_THAT(store->Get(kLog, "k1999"), IsOk());
}

TEST(ProcessWideStore, OpenCloseAndHandle) {
  TempDir dir;
  // These checks need a process in which no store is open yet.
  EXPECT_THAT(Close(), IsOk()) << "before Open";
  EXPECT_EQ(Handle(), nullptr);
  EXPECT_THAT(Get(kProfiles, "a"), StatusIs(kClosed));
  EXPECT_THAT(Put(kProfiles, "a", "1"), StatusIs(kClosed));

  EXPECT_FALSE(Open(dir.Join("missing/sync.ds")).ok());
  EXPECT_EQ(Handle(), nullptr) << "a failed Open leaves no store";

  ASSERT_THAT(Open(dir.Join("sync.ds")), IsOk());
  // Refused even for another file, and the store already open stays usable, as the calls below
  // show.
  EXPECT_FALSE(Open(dir.Join("other.ds")).ok()) << "one store per process";
  ASSERT_THAT(Put(kProfiles, "a", "1"), IsOk());
  EXPECT_EQ(Get(kProfiles, "a").value(), "1");
  ASSERT_THAT(Delete(kProfiles, "a"), IsOk());
  EXPECT_THAT(Get(kProfiles, "a"), StatusIs(kNotFound));

  // This shared pointer keeps the object alive past Close, so the late Put reaches a closed store
  // and not a destroyed one.
  std::shared_ptr<Store> kept = Handle();
  ASSERT_NE(kept, nullptr);
  EXPECT_THAT(Close(), IsOk());
  EXPECT_THAT(Close(), IsOk()) << "twice";
  EXPECT_THAT(kept->Put(kProfiles, "a", "1"), StatusIs(kClosed)) << "a handle kept past Close";
}

}  // namespace
}  // namespace brinmoor::datastore
