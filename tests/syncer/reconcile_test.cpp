#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "datastore/store.h"
#include "engine_fixture.h"
#include "support/status_matchers.h"
#include "support/temp_dir.h"
#include "syncer/base_writer.h"
#include "syncer/notes_journal.h"

namespace brinmoor::syncer {
namespace {

using ::brinmoor::testing::FakeOp;
using ::brinmoor::testing::HasErrorText;
using ::brinmoor::testing::IsOk;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Neither kMissing nor kDeleted leaves anything at the path, but they lead to opposite results.
// With a file on the remote side and both directions open, a deleted local entry has the remote
// file deleted, while one that was never there has the file written locally.
enum class Kind { kMissing, kDeleted, kFile, kDir };

// The time and the content matter for kFile alone. Since files share a default content, File(1)
// against File(0) differs by time only, and the time by itself must bring about the write.
struct Side {
  Kind kind = Kind::kMissing;
  int seconds = 0;  // modification time of a file, as an offset from At(0)
  std::string content = "content";
};

Side Missing() {
  return {Kind::kMissing};
}
Side Deleted() {
  return {Kind::kDeleted};
}
Side Dir() {
  return {Kind::kDir};
}
Side File(int seconds, std::string content = "content") {
  return {Kind::kFile, seconds, std::move(content)};
}

// One case of the table. Designated initialisers must follow declaration order, so moving a field
// here breaks the rows below. A row that leaves out want expects an empty journal, meaning that
// Sync carries out nothing.
struct Row {
  const char* name;
  Side local;
  Side remote;
  int direction = kBothWays;
  int resolution = kOverwriteOlder;
  int windowSeconds = 0;
  std::vector<std::string> ignore;
  std::vector<std::string> want;  // the journal of the call
  // A backslash here also makes RuleTable root the local tree at a drive path, so that the local
  // identity contains no forward slash.
  char localSeparator = '/';
  // Written with forward slashes in every row; RuleTable translates it for the local tree.
  std::string path = "/doc";
};

// Puts what the side describes into the tree and returns the entry to hand to Sync. The missing
// and deleted cases put nothing there and differ only in the entry they ask for, so callers must
// pass on the returned entry rather than fetch another by path.
std::shared_ptr<Syncer> Make(testing::FakeTree& tree, const std::string& path, const Side& side) {
  switch (side.kind) {
    case Kind::kMissing:
      return tree.Entry(path);
    case Kind::kDeleted:
      return tree.DeletedEntry(path);
    case Kind::kFile:
      tree.PutFile(path, side.content, At(side.seconds));
      return tree.Entry(path);
    case Kind::kDir:
      tree.PutDir(path);
      return tree.Entry(path);
  }
  // Reached only by a value outside Kind, as each case above returns. Without a default label, a
  // compiler can still warn when a new Kind is not handled.
  return nullptr;
}

// Every row of the rule table, the directions each rule consults, and the window's bound. The
// path is the same on both sides; the journal tells what the call carried out, in order.
// clang-format off
const Row kRows[] = {
    {.name = "neither side: both missing", .local = Missing(), .remote = Missing()},
    {.name = "neither side: both missing, one marked deleted", .local = Deleted(), .remote = Missing()},
    {.name = "ignored: a local file with an ignored extension, remote file",
     .local = File(5), .remote = File(0), .ignore = {"\\.tmp$"}, .path = "/doc.tmp"},
    {.name = "ignored: a local file with an ignored extension, remote folder",
     .local = File(5), .remote = Dir(), .ignore = {"\\.tmp$"}, .path = "/doc.tmp"},
    {.name = "ignored: only the local identity matches",
     .local = File(5), .remote = Missing(), .ignore = {"^/home/u/Sync/doc$"}},
    {.name = "ignored: only the remote identity matches",
     .local = File(5), .remote = Missing(), .ignore = {"^https://srv\\.example/.*/doc$"}},
    {.name = "ignored: hidden name: a slash pattern misses backslashes but meets the remote identity",
     .local = File(5), .remote = Missing(), .ignore = {"(/\\.|^\\.{1}.+$)"},
     .localSeparator = '\\', .path = "/.doc"},
    {.name = "ignored: an expression that matches neither leaves the rules to work",
     .local = File(5), .remote = Missing(), .ignore = {"\\.tmp$"},
     .want = {"remote Write /doc"}},
    {.name = "folder here, file there: local folder, remote file, both ways",
     .local = Dir(), .remote = File(0),
     .want = {"remote Rename /doc", "remote CreateDir /doc", "local StartMonitor /doc",
              "remote StartMonitor /doc"}},
    {.name = "folder here, file there: local folder, remote file, towards local only",
     .local = Dir(), .remote = File(0), .direction = kToLocalOnly,
     .want = {"remote Rename /doc", "remote CreateDir /doc", "local StartMonitor /doc",
              "remote StartMonitor /doc"}},
    {.name = "file here, folder there: local file, remote folder, both ways",
     .local = File(0), .remote = Dir(),
     .want = {"local Rename /doc", "local CreateDir /doc", "local StartMonitor /doc",
              "remote StartMonitor /doc"}},
    {.name = "file here, folder there: local file, remote folder, towards remote only",
     .local = File(0), .remote = Dir(), .direction = kToRemoteOnly,
     .want = {"local Rename /doc", "local CreateDir /doc", "local StartMonitor /doc",
              "remote StartMonitor /doc"}},
    {.name = "deleted here: local deleted, towards local only",
     .local = Deleted(), .remote = File(0), .direction = kToLocalOnly},
    {.name = "deleted here: local deleted, both ways",
     .local = Deleted(), .remote = File(0), .want = {"remote Delete /doc"}},
    {.name = "deleted here: local deleted, remote folder, towards remote only",
     .local = Deleted(), .remote = Dir(), .direction = kToRemoteOnly,
     .want = {"remote Delete /doc"}},
    {.name = "only there: local never there, towards remote only",
     .local = Missing(), .remote = File(0), .direction = kToRemoteOnly},
    {.name = "only there: local never there, remote folder, both ways",
     .local = Missing(), .remote = Dir(),
     .want = {"local CreateDir /doc", "local StartMonitor /doc", "remote StartMonitor /doc"}},
    {.name = "only there: local never there, remote file, towards local only",
     .local = Missing(), .remote = File(0), .direction = kToLocalOnly,
     .want = {"local Write /doc"}},
    {.name = "deleted there: remote deleted, towards remote only",
     .local = File(0), .remote = Deleted(), .direction = kToRemoteOnly},
    {.name = "deleted there: remote deleted, both ways",
     .local = File(0), .remote = Deleted(), .want = {"local Delete /doc"}},
    {.name = "deleted there: remote deleted, local folder, towards local only",
     .local = Dir(), .remote = Deleted(), .direction = kToLocalOnly,
     .want = {"local Delete /doc"}},
    {.name = "only here: remote never there, towards local only",
     .local = File(0), .remote = Missing(), .direction = kToLocalOnly},
    {.name = "only here: remote never there, local folder, both ways",
     .local = Dir(), .remote = Missing(),
     .want = {"remote CreateDir /doc", "local StartMonitor /doc", "remote StartMonitor /doc"}},
    {.name = "only here: remote never there, local file, towards remote only",
     .local = File(0), .remote = Missing(), .direction = kToRemoteOnly,
     .want = {"remote Write /doc"}},
    {.name = "two folders: both folders, whatever the direction",
     .local = Dir(), .remote = Dir(), .direction = kToLocalOnly,
     .want = {"local StartMonitor /doc", "remote StartMonitor /doc"}},
    {.name = "two files, same time: equal times, different sizes",
     .local = File(0, "short"), .remote = File(0, "much longer")},
    {.name = "two files, remote newer: local older, towards remote only",
     .local = File(0), .remote = File(1), .direction = kToRemoteOnly},
    {.name = "two files, remote newer: local older, towards local only",
     .local = File(0), .remote = File(1), .direction = kToLocalOnly,
     .want = {"local Write /doc"}},
    {.name = "two files, local newer: local newer by a second, both ways",
     .local = File(1), .remote = File(0), .want = {"remote Write /doc"}},
    {.name = "two files, local newer: local newer, towards local only",
     .local = File(1), .remote = File(0), .direction = kToLocalOnly},
    {.name = "two files in the conflict window: local older by 5 in a window of 10: the local file moves aside, the remote one takes its name",
     .local = File(0), .remote = File(5), .resolution = kRenameOlder, .windowSeconds = 10,
     .want = {"local Rename /doc", "local Write /doc"}},
    {.name = "two files in the conflict window: remote older by 5 in a window of 10",
     .local = File(5), .remote = File(0), .resolution = kRenameOlder, .windowSeconds = 10,
     .want = {"remote Rename /doc", "remote Write /doc"}},
    {.name = "two files in the conflict window: the window's bound belongs to it",
     .local = File(0), .remote = File(10), .resolution = kRenameOlder, .windowSeconds = 10,
     .want = {"local Rename /doc", "local Write /doc"}},
    {.name = "two files in the conflict window: a direction that spares the older side wins over the window",
     .local = File(0), .remote = File(5), .direction = kToRemoteOnly,
     .resolution = kRenameOlder, .windowSeconds = 10},
    {.name = "two files, no conflict: a second beyond the window",
     .local = File(0), .remote = File(11), .resolution = kRenameOlder, .windowSeconds = 10,
     .want = {"local Write /doc"}},
    {.name = "two files, no conflict: window 0 puts no two different times in conflict",
     .local = File(0), .remote = File(1), .resolution = kRenameOlder,
     .want = {"local Write /doc"}},
    {.name = "two files, no conflict: in the window, resolution overwrite",
     .local = File(0), .remote = File(5), .windowSeconds = 10, .want = {"local Write /doc"}},
};
// clang-format on

TEST(Reconcile, RuleTable) {
  // Each row gets its own engine, so no file, setting or journal line carries over from the row
  // before.
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.name);
    Engine engine(row.localSeparator,
                  row.localSeparator == '/' ? "/home/u/Sync" : "C:\\Users\\u\\Sync");
    // Settings go in before Start, so they hold from the initial sync on and don't change under a
    // running profile.
    engine.profile->Direction = row.direction;
    engine.profile->ConflictResolution = row.resolution;
    engine.profile->ConflictDuration = std::chrono::seconds(row.windowSeconds);
    for (const std::string& pattern : row.ignore) {
      engine.profile->Ignore.push_back(std::make_shared<const re2::RE2>(pattern));
    }
    // The entries are made after this call, because the initial sync would otherwise meet them
    // first and Start would then clear the lines the row wants to see.
    engine.Start();
    std::string localPath = row.path;
    // Only the local path is translated: "/.doc" becomes "\.doc" for a backslash tree, and the
    // remote path keeps its slashes. For a slash tree the replacement changes nothing.
    std::replace(localPath.begin(), localPath.end(), '/', row.localSeparator);
    std::shared_ptr<Syncer> local = Make(*engine.local, localPath, row.local);
    std::shared_ptr<Syncer> remote = Make(*engine.remote, row.path, row.remote);

    // An expectation rather than an assertion, so that one failing row doesn't keep the later ones
    // from running.
    EXPECT_THAT(engine.profile->Sync(local, remote), IsOk());
    // A deletion waits in the deletion guard until its burst has been judged.
    EXPECT_TRUE(Eventually([&] { return ProfileSyncCount(engine.profile->ID()) == 0; }));
    // The whole journal is compared, so an extra or reordered operation fails the row too. It must
    // be read after the wait above, or a row such as "5.1 local deleted, both ways" could miss its
    // "remote Delete /doc".
    EXPECT_EQ(engine.journal->Lines(), row.want);
  }
}

// The time has to travel with the content. Equal times are what leaves a pair of files alone, so a
// local copy stamped with anything but At(7) would count as different again on the next sync.
TEST(Reconcile, WriteCarriesContentAndTimeOfTheNewerFile) {
  Engine engine;
  engine.Start();
  std::shared_ptr<Syncer> local = Make(*engine.local, "/doc", File(0, "old"));
  std::shared_ptr<Syncer> remote = Make(*engine.remote, "/doc", File(7, "newer text"));

  ASSERT_THAT(engine.profile->Sync(local, remote), IsOk());
  EXPECT_EQ(engine.local->Content("/doc"), "newer text");
  EXPECT_EQ(engine.local->ModifiedOf("/doc"), At(7));
}

// The older of two conflicting files moves aside and the newer takes the name it freed, on
// the same call: both versions end up on both sides. Where the newer file is the version the two
// sides last agreed on, the freed name must not read as a deletion of it.
// The record of what both sides agreed on lives in the store, which these tests otherwise go
// without.
class ReconcileWithStore : public ::testing::Test {
 protected:
  // As the program keeps it: the store and the notes journal beside it.
  void SetUp() override {
    ASSERT_THAT(datastore::Open(dir_.Join("sync.ds")), IsOk());
    Result<std::unique_ptr<NotesJournal>> journal =
        NotesJournal::Open(JournalPath(), *datastore::Handle());
    ASSERT_THAT(journal.status(), IsOk());
    BaseWriter::Shared().UseJournal(std::move(*journal));
  }
  void TearDown() override {
    BaseWriter::Shared().Flush();
    BaseWriter::Shared().UseJournal(nullptr);
    (void)datastore::Close();
  }

  std::string JournalPath() const { return dir_.Join("sync.ds-notes"); }

  // As a member it is destroyed after TearDown, when the store kept inside it has already been
  // closed.
  testing::TempDir dir_;
};

// Crosses the side that holds the older file with whether the newer one was agreed before. In the
// third case both sides first sync "newer" at 5, then the local file is replaced by "older" at 0.
// The times are 5 seconds apart in a window of 10, so the local file must be renamed and the
// remote version written in its place.
TEST_F(ReconcileWithStore, TheNewerFileTakesTheNameTheOlderFreed) {
  struct Case {
    const char* name;
    bool localIsOlder;
    bool newerIsAgreed;
    std::string stem;  // each case a name of its own: the store keeps what earlier ones agreed
  };
  const Case cases[] = {
      {"local older", true, false, "/a"},
      {"remote older", false, false, "/b"},
      {"local older, the remote file is the agreed version", true, true, "/c"},
      {"remote older, the local file is the agreed version", false, true, "/d"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Engine engine;
    engine.profile->ConflictResolution = kRenameOlder;
    engine.profile->ConflictDuration = std::chrono::seconds(10);
    engine.Start();
    const std::string path = c.stem + ".txt";
    std::shared_ptr<testing::FakeTree> older = c.localIsOlder ? engine.local : engine.remote;
    std::shared_ptr<testing::FakeTree> newer = c.localIsOlder ? engine.remote : engine.local;
    // Both files have the same content and time, so this first Sync has nothing to copy; it is
    // there to let the two sides agree on the version.
    if (c.newerIsAgreed) {
      engine.local->PutFile(path, "newer", At(5));
      engine.remote->PutFile(path, "newer", At(5));
      ASSERT_THAT(engine.profile->Sync(engine.local->Entry(path), engine.remote->Entry(path)),
                  IsOk());
    } else {
      // The other side stays empty until the older file is put there below, so the two sides have
      // agreed on nothing yet.
      newer->PutFile(path, "newer", At(5));
    }
    // An older copy put back on one side, a backup restored, say.
    older->PutFile(path, "older", At(0));
    // Drops what the preparation left behind, so the lines checked below come from the second Sync
    // alone.
    engine.journal->Clear();

    ASSERT_THAT(engine.profile->Sync(engine.local->Entry(path), engine.remote->Entry(path)),
                IsOk());
    // A deletion would wait in the deletion guard; none may come.
    EXPECT_TRUE(Eventually([&] { return ProfileSyncCount(engine.profile->ID()) == 0; }));
    const std::string side = c.localIsOlder ? "local" : "remote";
    // Exactly these two lines, in this order: writing before the rename would replace the older
    // copy, and a Delete line would mean the freed name was read as a deletion.
    EXPECT_THAT(engine.journal->Lines(),
                ElementsAre(side + " Rename " + path, side + " Write " + path));
    for (const auto& tree : {engine.local, engine.remote}) {
      EXPECT_EQ(tree->Content(path), "newer");
      EXPECT_EQ(tree->ModifiedOf(path), At(5));
    }
    // The stamped name isn't known in advance, so it is found by its stem. Together with the
    // extension check below, this also shows that the stamp goes between the stem and ".txt".
    std::vector<std::string> aside;
    for (const std::string& name : older->Paths()) {
      if (name.starts_with(c.stem) && name != path) aside.push_back(name);
    }
    ASSERT_EQ(aside.size(), 1u) << "the older copy is kept under a stamped name";
    EXPECT_TRUE(aside[0].ends_with(".txt"));
    EXPECT_EQ(older->Content(aside[0]), "older");
  }
}

// A folder deleted locally while it is still being made on the server is on neither side for a
// moment; its note stays while the making is under way. The making then stands on the server
// with its answer lost (and the look after it failing), and the folder is the program's own: the
// next compare deletes it on the server instead of bringing it back.
TEST_F(ReconcileWithStore, AFolderStillBeingMadeKeepsItsNoteWhileNeitherSideHoldsIt) {
  Engine engine;
  engine.Start();
  engine.local->PutDir("/f");
  testing::Gate gate;
  engine.remote->OnCall(FakeOp::kCreateDir, [&](const std::string&) {
    gate.Pass();
    engine.remote->PutDir("/f");
  });
  std::thread making(
      [&] { (void)engine.profile->Sync(engine.local->Entry("/f"), engine.remote->Entry("/f")); });
  ASSERT_TRUE(gate.WaitForArrivals(1));
  engine.local->Remove("/f");
  ASSERT_TRUE(engine.profile->Sync(engine.local->Entry("/f"), engine.remote->Entry("/f"))
                  .Is(kChangeUnderWay));
  engine.remote->Fail(FakeOp::kCreateDir, Status::Error("the answer was lost"));
  engine.remote->Fail(FakeOp::kCurrent, Status::Error("no answer"));
  gate.Open();
  making.join();
  engine.remote->Fail(FakeOp::kCurrent, Status());
  engine.journal->Clear();

  (void)engine.profile->Sync(engine.local->Entry("/f"), engine.remote->Entry("/f"));
  EXPECT_TRUE(Eventually([&] { return !engine.remote->Has("/f"); }));
  EXPECT_FALSE(engine.local->Has("/f"));
}

// A file deleted on the server while its download runs is found on neither side by a look at
// that moment, and the download then gives the copy its name, which nothing reports. The look
// asks to be tried again; the retry, after the download, deletes the copy.
TEST_F(ReconcileWithStore, AFileDeletedOnTheServerWhileItsDownloadRunsGoesLocallyToo) {
  Engine engine;
  engine.Start();
  engine.remote->PutFile("/doc", "v1", At(1));
  testing::Gate gate;
  engine.local->OnCall(FakeOp::kWrite, [&](const std::string&) { gate.Pass(); });
  auto sync = [&] {
    return engine.profile->Sync(engine.local->Entry("/doc"), engine.remote->Entry("/doc"));
  };
  Status downloaded;
  std::thread downloading([&] { downloaded = sync(); });
  ASSERT_TRUE(gate.WaitForArrivals(1));
  engine.remote->Remove("/doc");
  EXPECT_TRUE(sync().Is(kChangeUnderWay));
  gate.Open();
  downloading.join();
  ASSERT_THAT(downloaded, IsOk());
  ASSERT_TRUE(engine.local->Has("/doc"));

  ASSERT_THAT(sync(), IsOk());
  EXPECT_TRUE(Eventually([&] { return !engine.local->Has("/doc"); }));
}

// A second decision of a path, made while the first's write runs, waits behind it. The first
// write's agreement is noted before the second change runs, and keeps the second's note of the
// version on its way; so the records follow the changes in order and the last one is agreed on.
TEST_F(ReconcileWithStore, ALaterDecisionOfAPathKeepsItsNoteAndItsAgreement) {
  for (bool toServer : {false, true}) {
    SCOPED_TRACE(toServer ? "upload" : "download");
    Engine engine;
    engine.Start();
    const std::string path = toServer ? "/up.txt" : "/down.txt";
    std::shared_ptr<testing::FakeTree> from = toServer ? engine.local : engine.remote;
    std::shared_ptr<testing::FakeTree> to = toServer ? engine.remote : engine.local;
    from->PutFile(path, "v2", At(2));
    SyncBase base(engine.profile->ID());
    testing::Gate gate;
    int writes = 0;
    std::optional<AgreedEntry> atSecondWrite;
    to->OnCall(FakeOp::kWrite, [&](const std::string&) {
      if (++writes == 1) {
        // The content is in place, the agreement not yet noted.
        to->PutFile(path, "v2", At(2));
        gate.Pass();
      } else {
        atSecondWrite = base.Get(path);
      }
    });
    auto sync = [&] {
      return engine.profile->Sync(engine.local->Entry(path), engine.remote->Entry(path));
    };
    Status first;
    std::thread firstSync([&] { first = sync(); });
    ASSERT_TRUE(gate.WaitForArrivals(1));
    from->PutFile(path, "v3", At(3));
    Status second;
    std::thread secondSync([&] { second = sync(); });
    EXPECT_TRUE(Eventually([&] { return engine.profile->changesUnderWay(path) == 2; }));
    gate.Open();
    firstSync.join();
    secondSync.join();

    EXPECT_THAT(first, IsOk());
    EXPECT_THAT(second, IsOk());
    AgreedEntry firstAgreed{false, 2, At(2)};
    (toServer ? firstAgreed.sending : firstAgreed.receiving) = NotedVersion{2, At(3)};
    EXPECT_EQ(atSecondWrite, firstAgreed);
    EXPECT_EQ(base.Get(path), (AgreedEntry{false, 2, At(3)}));
    EXPECT_EQ(to->Content(path), "v3");
  }
}

// A pair waits its turn for a while after its folder was listed. When the file changed meanwhile
// and the change was carried out and agreed on, the pair notes nothing of what it was listed with:
// neither an agreement on the two equal versions listed nor, listed on neither side, forgetting.
TEST_F(ReconcileWithStore, APairListedBeforeAChangeLeavesTheChangesRecord) {
  for (bool listedEqual : {true, false}) {
    SCOPED_TRACE(listedEqual ? "listed equal" : "listed on neither side");
    Engine engine;
    engine.Start();
    if (listedEqual) {
      engine.local->PutFile("/doc", "v1", At(1));
      engine.remote->PutFile("/doc", "v1", At(1));
    }
    std::shared_ptr<Syncer> listedLocal = engine.local->Entry("/doc");
    std::shared_ptr<Syncer> listedRemote = engine.remote->Entry("/doc");
    engine.local->PutFile("/doc", "v2", At(2));
    ASSERT_THAT(engine.profile->Sync(engine.local->Entry("/doc"), engine.remote->Entry("/doc")),
                IsOk());
    SyncBase base(engine.profile->ID());
    ASSERT_EQ(base.Get("/doc"), (AgreedEntry{false, 2, At(2)}));

    EXPECT_THAT(engine.profile->Sync(listedLocal, listedRemote), IsOk());
    EXPECT_EQ(base.Get("/doc"), (AgreedEntry{false, 2, At(2)}));
  }
}

// A file listed on one side before the program carried a newer version there and agreed on it,
// then deleted on the side the version came from: the listing shows a version other than the
// agreed one, but what stands there is the program's own, and the deletion is passed on instead
// of the file being written back.
TEST_F(ReconcileWithStore, AFileListedBeforeTheProgramsOwnVersionArrivedIsNotWrittenBack) {
  for (bool deletedLocally : {true, false}) {
    SCOPED_TRACE(deletedLocally ? "deleted locally" : "deleted on the server");
    Engine engine;
    engine.Start();
    std::shared_ptr<testing::FakeTree> edited = deletedLocally ? engine.local : engine.remote;
    std::shared_ptr<testing::FakeTree> other = deletedLocally ? engine.remote : engine.local;
    auto sync = [&](std::shared_ptr<Syncer> listedOther) {
      std::shared_ptr<Syncer> here = edited->Entry("/doc");
      return deletedLocally ? engine.profile->Sync(here, listedOther)
                            : engine.profile->Sync(listedOther, here);
    };
    edited->PutFile("/doc", "v1", At(1));
    ASSERT_THAT(sync(other->Entry("/doc")), IsOk());
    std::shared_ptr<Syncer> listed = other->Entry("/doc");
    edited->PutFile("/doc", "v2", At(2));
    ASSERT_THAT(sync(other->Entry("/doc")), IsOk());
    ASSERT_EQ(SyncBase(engine.profile->ID()).Get("/doc"), (AgreedEntry{false, 2, At(2)}));
    edited->Remove("/doc");

    EXPECT_THAT(sync(listed),
                HasErrorText("Sync entry " + listed->ID() + " changed after it was listed"));
    EXPECT_FALSE(edited->Has("/doc"));
    EXPECT_THAT(sync(other->Entry("/doc")), IsOk());
    EXPECT_TRUE(Eventually([&] { return !other->Has("/doc"); }));
    EXPECT_FALSE(edited->Has("/doc"));
  }
}

// Whether the store itself, not the writes still waiting to go there, holds a record naming
// `name`.
bool StoredNaming(const std::string& name) {
  bool found = false;
  (void)datastore::Handle()->View([&](datastore::ReadTxn& txn) -> Status {
    Result<datastore::Cursor> cursor = txn.OpenCursor(datastore::kSynced);
    if (!cursor) return cursor.status();
    for (bool on = cursor->Seek(""); on; on = cursor->Next()) {
      found = found || cursor->value().find(name) != std::string::npos;
    }
    return Status();
  });
  return found;
}

// The note of what a change puts on its way outlives the process before the change acts: should
// the program end right after, only the note tells the copy the change left for its own.
TEST_F(ReconcileWithStore, ANoteOutlivesTheProcessBeforeItsChangeActs) {
  struct Case {
    const char* name;
    bool toServer;
    bool folder;
  };
  const Case cases[] = {{"noted-upload", true, false},
                        {"noted-download", false, false},
                        {"noted-folder-on-server", true, true},
                        {"noted-local-folder", false, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Engine engine;
    engine.Start();
    const std::string path = std::string("/") + c.name;
    std::shared_ptr<testing::FakeTree> from = c.toServer ? engine.local : engine.remote;
    std::shared_ptr<testing::FakeTree> to = c.toServer ? engine.remote : engine.local;
    if (c.folder) {
      from->PutDir(path);
    } else {
      from->PutFile(path, "content", At(1));
    }
    std::optional<bool> kept;
    to->OnCall(c.folder ? FakeOp::kCreateDir : FakeOp::kWrite, [&](const std::string&) {
      // The journal first: it is emptied only after the store took what it held.
      std::ifstream journal(JournalPath(), std::ios::binary);
      const std::string lines((std::istreambuf_iterator<char>(journal)),
                              std::istreambuf_iterator<char>());
      kept = lines.find(c.name) != std::string::npos || StoredNaming(c.name);
    });
    ASSERT_THAT(engine.profile->Sync(engine.local->Entry(path), engine.remote->Entry(path)),
                IsOk());
    EXPECT_EQ(kept, true);
  }
}

// Something that appears at the freed name before the newer version is written there is not
// replaced: the write refuses, and the retry decides afresh.
TEST(Reconcile, AFileMadeAtTheFreedNameIsNotOverwritten) {
  Engine engine;
  engine.profile->ConflictResolution = kRenameOlder;
  engine.profile->ConflictDuration = std::chrono::seconds(10);
  engine.Start();
  engine.local->PutFile("/doc.txt", "older", At(0));
  engine.remote->PutFile("/doc.txt", "newer", At(5));
  // The look just before the write, once the older file has moved aside.
  engine.local->OnCall(FakeOp::kCurrent, [&](const std::string& path) {
    // Looks at this path before the rename must pass untouched, hence the call count. Once the
    // hook has put its file there, Has returns true, so later looks don't put it again.
    if (engine.local->Calls(FakeOp::kRename) == 1 && !engine.local->Has(path)) {
      engine.local->PutFile(path, "saved by the user", At(9));
    }
  });

  EXPECT_TRUE(
      engine.profile->Sync(engine.local->Entry("/doc.txt"), engine.remote->Entry("/doc.txt"))
          .Is(kTargetChanged));
  EXPECT_EQ(engine.local->Content("/doc.txt"), "saved by the user");
  // The refused write leaves the newer version on the remote side, where a retry can still find
  // it.
  EXPECT_EQ(engine.remote->Content("/doc.txt"), "newer");
}

// The rule table shows the order of the operations for this pair; this test shows that the file's
// content survives them.
TEST(Reconcile, FolderMeetsFileRenamesTheFileAsideBeforeMakingTheFolder) {
  Engine engine;
  engine.Start();
  std::shared_ptr<Syncer> local = Make(*engine.local, "/doc", Dir());
  std::shared_ptr<Syncer> remote = Make(*engine.remote, "/doc", File(0, "keep me"));

  ASSERT_THAT(engine.profile->Sync(local, remote), IsOk());
  EXPECT_TRUE(engine.remote->IsDir("/doc"));
  std::vector<std::string> paths = engine.remote->Paths();
  ASSERT_EQ(paths.size(), 3u);  // the root, the folder and the file moved aside
  // Index 2 relies on Paths listing the root first, then "/doc", then the longer stamped name.
  EXPECT_EQ(engine.remote->Content(paths[2]), "keep me");
}

// When a step fails, its error comes back unchanged and nothing after it is carried out.
TEST(Reconcile, FailedStepEndsTheCall) {
  // The want field lists what was carried out, while remoteStartCalls counts attempts. In the last
  // row the refused remote watch is counted once but leaves no line in the journal.
  struct FailureRow {
    const char* name;
    Side local;
    Side remote;
    bool failLocal;
    FakeOp op;
    std::vector<std::string> want;
    int remoteStartCalls;
  };
  const FailureRow rows[] = {
      {"rename fails: no folder is made", Dir(), File(0), false, FakeOp::kRename, {}, 0},
      {"local watch fails: the remote folder is not watched",
       Dir(),
       Dir(),
       true,
       FakeOp::kStartMonitor,
       {},
       0},
      {"remote watch fails after the local one",
       Dir(),
       Dir(),
       false,
       FakeOp::kStartMonitor,
       {"local StartMonitor /doc"},
       1},
  };
  for (const FailureRow& row : rows) {
    SCOPED_TRACE(row.name);
    Engine engine;
    engine.Start();
    std::shared_ptr<Syncer> local = Make(*engine.local, "/doc", row.local);
    std::shared_ptr<Syncer> remote = Make(*engine.remote, "/doc", row.remote);
    // Start has already set a watch on the remote root, so only the difference from this count
    // belongs to the Sync under test.
    const int remoteStartsBefore = engine.remote->Calls(FakeOp::kStartMonitor);
    (row.failLocal ? engine.local : engine.remote)->Fail(row.op, Status::Error("side refused"));

    EXPECT_THAT(engine.profile->Sync(local, remote), HasErrorText("side refused"));
    EXPECT_EQ(engine.journal->Lines(), row.want);
    EXPECT_EQ(engine.remote->Calls(FakeOp::kStartMonitor) - remoteStartsBefore,
              row.remoteStartCalls);
    // Holds for all three rows: the first must stop at the rename, and in the other two both
    // folders exist already, so there is none to make.
    EXPECT_EQ(engine.remote->Calls(FakeOp::kCreateDir), 0);
  }
}

// One matching pattern is enough, and an empty list ignores nothing. "Sync/a" matches in the
// middle of the identity, while "^Sync" fails because the identity starts with "/home". The
// hidden-name pattern wants a dot after a forward slash or at the very start, so it misses the
// drive path with backslashes but matches both the address and ".profile".
TEST(Reconcile, IgnoreSearchesAnywhereInTheIdentity) {
  struct IgnoreRow {
    const char* id;
    std::vector<std::string> patterns;
    bool want;
  };
  const IgnoreRow rows[] = {
      {"/home/u/Sync/a.txt", {}, false},
      {"/home/u/Sync/a.txt", {"Sync/a"}, true},
      {"/home/u/Sync/a.txt", {"^Sync"}, false},
      {"/home/u/Sync/a.txt", {"\\.doc$", "txt$"}, true},
      {"C:\\Users\\u\\Sync\\.git", {"(/\\.|^\\.{1}.+$)"}, false},
      {"https://srv.example/files/Sync/.git", {"(/\\.|^\\.{1}.+$)"}, true},
      {".profile", {"(/\\.|^\\.{1}.+$)"}, true},
  };
  for (const IgnoreRow& row : rows) {
    SCOPED_TRACE(row.id);
    // No trees or Start are needed here, as the check is given its patterns and the identity
    // directly.
    Profile profile;
    for (const std::string& pattern : row.patterns) {
      profile.Ignore.push_back(std::make_shared<const re2::RE2>(pattern));
    }
    EXPECT_EQ(profile.ignore(row.id), row.want);
  }
}

// isConflict requires its first time to be strictly earlier than its second. Equal times break
// that rule as much as reversed ones, so a caller must settle equality and put the older time
// first before asking; otherwise the process exits with code 2.
TEST(ReconcileDeathTest, TimesOutOfOrderEndTheProcess) {
  // This style runs the test binary anew for the child process instead of continuing from a bare
  // fork, which matters when other threads may be running.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Profile profile;
  EXPECT_EXIT((void)profile.isConflict(At(5), At(5)), ::testing::ExitedWithCode(2),
              "Invalid conflict times");
  EXPECT_EXIT((void)profile.isConflict(At(6), At(5)), ::testing::ExitedWithCode(2),
              "Invalid conflict times");
}

}  // namespace
}  // namespace brinmoor::syncer
