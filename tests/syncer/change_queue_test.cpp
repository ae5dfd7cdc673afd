#include "syncer/change_queue.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "engine_fixture.h"
#include "support/status_matchers.h"
#include "syncer/sync_count.h"

namespace brinmoor::syncer {
namespace {

using ::brinmoor::testing::FakeOp;
using ::brinmoor::testing::Gate;
using ::brinmoor::testing::HasErrorText;
using ::brinmoor::testing::IsOk;
using ::brinmoor::testing::StatusIs;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The threads of this process now, once the process-wide pools that live to the end exist.
int ThreadCount() {
  (void)util::Executor::Reconciles();
  std::ifstream status("/proc/self/status");
  std::string word;
  while (status >> word) {
    if (word == "Threads:") {
      int count = 0;
      status >> count;
      return count;
    }
  }
  return -1;
}

// A local file and the missing remote entry it would be written to.
struct Upload {
  std::shared_ptr<Syncer> from;
  std::shared_ptr<Syncer> to;
};

Upload NewFile(Engine& engine, const std::string& path) {
  engine.local->PutFile(path, "content of " + path, At(0));
  return {engine.local->Entry(path), engine.remote->Entry(path)};
}

TEST(ChangeQueue, StartChecksItsRootsAndStartsOnce) {
  struct StartRow {
    const char* name;
    bool withLocal;
    bool withRemote;
    const char* want;
  };
  const StartRow rows[] = {
      {"no local root", false, true, "Local sync starting point not set."},
      {"no remote root", true, false, "Remote sync starting point not set."},
  };
  for (const StartRow& row : rows) {
    SCOPED_TRACE(row.name);
    Engine engine;
    if (!row.withLocal) engine.profile->Local = nullptr;
    if (!row.withRemote) engine.profile->Remote = nullptr;
    EXPECT_THAT(engine.profile->Start(), HasErrorText(row.want));
    // Still only built: nothing was watched, and a change has no queue to go to.
    EXPECT_THAT(engine.local->Watches(), IsEmpty());
    EXPECT_THAT(engine.remote->Watches(), IsEmpty());
    Upload upload = NewFile(engine, "/a");
    EXPECT_THAT(engine.profile->Sync(upload.from, upload.to),
                HasErrorText("Sync profile Test is not started"));
  }

  Engine engine;
  engine.Start();
  EXPECT_THAT(engine.profile->Start(), HasErrorText("Sync profile Test is already started"));
}

TEST(ChangeQueue, InitialSyncOfTwoRootFoldersWatchesBothAndQueuesNothing) {
  Engine engine;
  engine.journal->Clear();
  ASSERT_THAT(engine.profile->Start(), IsOk());
  ASSERT_TRUE(Eventually([&] { return engine.remote->Watches().size() == 1; }));
  const std::string id = engine.profile->ID();
  EXPECT_EQ(id, "/home/u/Sync_https://srv.example/files/Sync");
  EXPECT_THAT(engine.local->Watches(), ElementsAre(id + " "));
  EXPECT_THAT(engine.remote->Watches(), ElementsAre(id + " "));
  EXPECT_THAT(engine.journal->Lines(), ElementsAre("local StartMonitor ", "remote StartMonitor "));
  EXPECT_EQ(engine.profile->PendingChanges(), 0u);
}

TEST(ChangeQueue, FullQueueHoldsTheNextSubmitterAndChangesRunInOrder) {
  Engine engine;
  // One worker: the first change holds it, so every other one waits in the queue.
  engine.profile->Transfers = 1;
  engine.Start();
  Gate gate;
  engine.remote->OnCall(FakeOp::kWrite, [&](const std::string&) { gate.Pass(); });

  std::vector<ChangeDone> dones;
  Upload first = NewFile(engine, "/f000");
  Result<ChangeDone> busy = engine.profile->write(first.from, first.to);
  ASSERT_THAT(busy, IsOk());
  dones.push_back(*busy);
  ASSERT_TRUE(gate.WaitForArrivals(1));  // the worker holds the first change

  for (int i = 1; i <= 200; ++i) {
    char path[8];
    std::snprintf(path, sizeof path, "/f%03d", i);
    Upload upload = NewFile(engine, path);
    Result<ChangeDone> queued = engine.profile->write(upload.from, upload.to);
    ASSERT_THAT(queued, IsOk());
    dones.push_back(*queued);
  }
  ASSERT_EQ(engine.profile->PendingChanges(), 200u);

  std::atomic<bool> attempting{false};
  std::atomic<bool> released{false};
  std::atomic<bool> queuedAfterRelease{false};
  Result<ChangeDone> last = Status::Error("not submitted");
  Upload extra = NewFile(engine, "/f201");
  std::thread submitter([&] {
    attempting = true;
    last = engine.profile->write(extra.from, extra.to);
    queuedAfterRelease = released.load();
  });
  ASSERT_TRUE(Eventually([&] { return attempting.load(); }));
  EXPECT_EQ(engine.profile->PendingChanges(), 200u);

  released = true;
  gate.Open();
  for (ChangeDone& done : dones) EXPECT_THAT(done->Take(), IsOk());
  submitter.join();
  EXPECT_TRUE(queuedAfterRelease.load());
  ASSERT_THAT(last, IsOk());
  EXPECT_THAT((*last)->Take(), IsOk());

  std::vector<std::string> want;
  for (int i = 0; i <= 201; ++i) {
    char line[32];
    std::snprintf(line, sizeof line, "remote Write /f%03d", i);
    want.push_back(line);
  }
  EXPECT_EQ(engine.journal->Lines(), want);
}

TEST(ChangeQueue, ScopesOverlapOnOnePathAndOnAFolderWithWhatIsBelowIt) {
  struct OverlapRow {
    const char* a;
    const char* b;
    bool want;
  };
  const OverlapRow rows[] = {
      {"/a", "/a", true},      {"/d", "/d/x", true},   {"/d/x", "/d", true},
      {"/d", "/d/e/x", true},  {"", "/d/x", true},     {"/d", "/dd", false},
      {"/d/x", "/d/y", false}, {"/dd/y", "/d", false}, {"/a", "/b", false},
  };
  for (const OverlapRow& row : rows) {
    SCOPED_TRACE(std::string(row.a) + " and " + row.b);
    EXPECT_EQ(ScopesOverlap(row.a, row.b), row.want);
  }
}

// With eight workers a change that touches nothing running goes ahead, while one that touches
// the path of an earlier change, or a folder above or below it, waits until that one is done.
TEST(ChangeQueue, OverlappingChangesWaitForTheEarlierOneAndOthersPassIt) {
  using Submit = std::function<Result<ChangeDone>(Engine&)>;
  struct OrderRow {
    const char* name;
    std::function<void(Engine&)> arrange;
    FakeOp held;  // the remote operation of the first change, held until the others are in
    std::string heldPath;
    Submit first;
    Submit overlapping;
    Submit apart;
    const ErrorKind* overlappingFails;  // null: it succeeds
    std::vector<std::string> want;      // the journal: the apart change, the first, the overlapping
  };
  auto write = [](const std::string& path) -> Submit {
    return
        [path](Engine& e) { return e.profile->write(e.local->Entry(path), e.remote->Entry(path)); };
  };
  const OrderRow rows[] = {
      {"a folder before what goes into it",
       [](Engine& e) {
         e.local->PutDir("/d");
         e.local->PutFile("/d/x", "x", At(0));
         e.local->PutFile("/e", "e", At(0));
       },
       FakeOp::kCreateDir,
       "/d",
       [](Engine& e) { return e.profile->createDir(e.local->Entry("/d"), e.remote->Entry("/d")); },
       write("/d/x"),
       write("/e"),
       nullptr,
       {"remote Write /e", "remote CreateDir /d", "remote Write /d/x"}},
      {"one path in the order decided",
       [](Engine& e) {
         e.local->PutFile("/a", "a", At(0));
         e.local->PutFile("/b", "b", At(0));
       },
       FakeOp::kWrite,
       "/a",
       write("/a"),
       write("/a"),
       write("/b"),
       // Decided on the same snapshot, the second finds the first's file and leaves it alone.
       &kTargetChanged,
       {"remote Write /b", "remote Write /a"}},
      {"a folder's deletion after the changes below it",
       [](Engine& e) {
         e.remote->PutDir("/d");
         e.remote->PutDir("/dd");
         e.local->PutFile("/d/x", "x", At(0));
         e.local->PutFile("/dd/y", "y", At(0));
       },
       FakeOp::kWrite,
       "/d/x",
       write("/d/x"),
       [](Engine& e) { return e.profile->deleteEntry(e.remote->Entry("/d")); },
       write("/dd/y"),
       nullptr,
       {"remote Write /dd/y", "remote Write /d/x", "remote Delete /d"}},
      {"a move aside before the name is written again",
       [](Engine& e) {
         e.remote->PutFile("/c", "older", At(0));
         e.local->PutFile("/c", "newer", At(10));
         e.local->PutFile("/f", "f", At(0));
       },
       FakeOp::kRename,
       "/c",
       [](Engine& e) { return e.profile->rename(e.remote->Entry("/c")); },
       write("/c"),
       write("/f"),
       &kTargetChanged,
       {"remote Write /f", "remote Rename /c"}},
  };
  for (const OrderRow& row : rows) {
    SCOPED_TRACE(row.name);
    Engine engine;
    engine.profile->Transfers = 8;
    engine.Start();
    row.arrange(engine);
    engine.journal->Clear();
    Gate gate;
    engine.remote->OnCall(row.held, [&](const std::string& path) {
      if (path == row.heldPath) gate.Pass();
    });

    Result<ChangeDone> first = row.first(engine);
    ASSERT_THAT(first, IsOk());
    ASSERT_TRUE(gate.WaitForArrivals(1));
    Result<ChangeDone> overlapping = row.overlapping(engine);
    Result<ChangeDone> apart = row.apart(engine);
    ASSERT_THAT(overlapping, IsOk());
    ASSERT_THAT(apart, IsOk());
    EXPECT_THAT((*apart)->Take(), IsOk());
    EXPECT_TRUE(Eventually([&] { return engine.profile->RunningChanges() == 1; }))
        << "only the first change runs";
    EXPECT_EQ(engine.profile->PendingChanges(), 1u) << "the overlapping change still waits";

    gate.Open();
    EXPECT_THAT((*first)->Take(), IsOk());
    Status second = (*overlapping)->Take();
    if (row.overlappingFails) {
      EXPECT_THAT(second, ::brinmoor::testing::StatusIsKind(row.overlappingFails));
    } else {
      EXPECT_THAT(second, IsOk());
    }
    EXPECT_EQ(engine.journal->Lines(), row.want);
  }
}

TEST(ChangeQueue, WorkerWaitsUntilTheSubmitterHasTakenTheResult) {
  Engine engine;
  engine.profile->Transfers = 1;
  engine.Start();
  Upload a = NewFile(engine, "/a");
  Upload b = NewFile(engine, "/b");
  std::atomic<bool> firstTaken{false};
  std::atomic<bool> secondStartedEarly{false};
  engine.remote->OnCall(FakeOp::kWrite, [&](const std::string& path) {
    if (path == "/b" && !firstTaken) secondStartedEarly = true;
  });

  Result<ChangeDone> first = engine.profile->write(a.from, a.to);
  Result<ChangeDone> second = engine.profile->write(b.from, b.to);
  ASSERT_THAT(first, IsOk());
  ASSERT_THAT(second, IsOk());
  ASSERT_TRUE(Eventually([&] { return engine.journal->Lines().size() == 1; }));
  firstTaken = true;
  EXPECT_THAT((*first)->Take(), IsOk());
  EXPECT_THAT((*second)->Take(), IsOk());
  EXPECT_FALSE(secondStartedEarly.load());
}

TEST(ChangeQueue, StopLetsQueuedChangesRunAndRefusesNewOnes) {
  const int threadsBefore = ThreadCount();
  Engine engine;
  // One worker, so that the first change holds the others in the queue.
  engine.profile->Transfers = 1;
  engine.Start();
  Gate gate;
  engine.remote->OnCall(FakeOp::kWrite, [&](const std::string&) { gate.Pass(); });

  std::vector<std::thread> syncs;
  std::vector<Status> results(4);
  for (int i = 0; i < 4; ++i) {
    Upload upload = NewFile(engine, "/q" + std::to_string(i));
    syncs.emplace_back(
        [&, i, upload] { results[i] = engine.profile->Sync(upload.from, upload.to); });
    // One at a time, so that the queue holds them in this order.
    ASSERT_TRUE(Eventually([&] {
      return gate.WaitForArrivals(1, {}) &&
             engine.profile->PendingChanges() == static_cast<std::size_t>(i);
    }));
  }
  ASSERT_EQ(engine.profile->PendingChanges(), 3u);

  ASSERT_THAT(engine.profile->Stop(), IsOk());
  EXPECT_THAT(engine.local->Watches(), IsEmpty());
  EXPECT_THAT(engine.remote->Watches(), IsEmpty());
  Upload late = NewFile(engine, "/late");
  EXPECT_THAT(engine.profile->Sync(late.from, late.to),
              HasErrorText("Sync profile Test is stopped"));
  EXPECT_THAT(engine.profile->write(late.from, late.to), StatusIs(kProfileStopped));

  gate.Open();
  for (std::thread& sync : syncs) sync.join();
  for (const Status& result : results) EXPECT_THAT(result, IsOk());
  EXPECT_THAT(engine.journal->Lines(),
              ElementsAre("local StopMonitor ", "remote StopMonitor ", "remote Write /q0",
                          "remote Write /q1", "remote Write /q2", "remote Write /q3"));
  EXPECT_FALSE(engine.remote->Has("/late"));
  EXPECT_EQ(ProfileSyncCount(engine.profile->ID()), 0);
  // The worker has ended although the profile is still held.
  EXPECT_TRUE(Eventually([&] { return ThreadCount() <= threadsBefore; }));
}

// A reconciliation still under way when its profile stops must not watch folders for it again:
// that would register the stopped profile under its identity, in the place of the instance
// started after it.
TEST(ChangeQueue, FoldersMetAfterStopAreNotWatched) {
  Engine engine;
  engine.Start();
  engine.local->PutDir("/d");
  engine.remote->PutDir("/d");
  ASSERT_THAT(engine.profile->Stop(), IsOk());

  EXPECT_THAT(engine.profile->Sync(engine.local->Entry("/d"), engine.remote->Entry("/d")),
              StatusIs(kProfileStopped));
  EXPECT_THAT(engine.local->Watches(), IsEmpty());
  EXPECT_THAT(engine.remote->Watches(), IsEmpty());
}

TEST(ChangeQueue, StopWhoseLocalUnwatchFailsKeepsTheQueueOpen) {
  Engine engine;
  engine.Start();
  engine.local->Fail(FakeOp::kStopMonitor, Status::Error("unwatch refused"));

  EXPECT_THAT(engine.profile->Stop(), HasErrorText("unwatch refused"));
  EXPECT_EQ(engine.remote->Calls(FakeOp::kStopMonitor), 0);
  Upload upload = NewFile(engine, "/a");
  EXPECT_THAT(engine.profile->Sync(upload.from, upload.to), IsOk());
  EXPECT_TRUE(engine.remote->Has("/a"));
}

TEST(ChangeQueue, WriteWhoseSourceCannotBeOpenedLeavesTheTargetAlone) {
  Engine engine;
  engine.Start();
  Upload upload = NewFile(engine, "/a");
  engine.local->Fail(FakeOp::kOpen, Status::Error("open /home/u/Sync/a: permission denied"));

  EXPECT_THAT(engine.profile->Sync(upload.from, upload.to),
              HasErrorText("open /home/u/Sync/a: permission denied"));
  EXPECT_EQ(engine.remote->Calls(FakeOp::kWrite), 0);
}

TEST(ChangeQueue, CreateFolderWhoseTargetExistsWatchesNothing) {
  Engine engine;
  engine.Start();
  engine.local->PutDir("/d");
  std::shared_ptr<Syncer> local = engine.local->Entry("/d");
  std::shared_ptr<Syncer> remote = engine.remote->Entry("/d");
  engine.remote->PutFile("/d", "arrived meanwhile", At(0));

  EXPECT_THAT(engine.profile->Sync(local, remote),
              HasErrorText("Can't create directory, name already exists"));
  const std::string root = engine.profile->ID() + " ";
  EXPECT_THAT(engine.local->Watches(), ElementsAre(root));
  EXPECT_THAT(engine.remote->Watches(), ElementsAre(root));
  EXPECT_EQ(engine.remote->Content("/d"), "arrived meanwhile");
}

// A change acts on its target only while the target is as the decision saw it; a file edited
// while an older copy waited to overwrite it survives.
TEST(ChangeQueue, TargetChangedAfterTheDecisionIsLeftAlone) {
  struct RecheckRow {
    const char* name;
    // Makes the pair the decision sees; the target is always the remote "/t".
    std::function<std::pair<std::shared_ptr<Syncer>, std::shared_ptr<Syncer>>(Engine&)> pair;
    // What happens on the remote side between the decision and the action.
    std::function<void(Engine&)> meanwhile;
    int resolution = kOverwriteOlder;
    const ErrorKind* wantKind;
    const char* wantText;
    std::string wantContent;  // the remote file afterwards; empty: it stays absent
  };
  auto newerLocal = [](Engine& e) {
    e.local->PutFile("/t", "local", At(10));
    e.remote->PutFile("/t", "remote", At(5));
    return std::make_pair(e.local->Entry("/t"), e.remote->Entry("/t"));
  };
  auto editRemote = [](Engine& e) { e.remote->PutFile("/t", "edited", At(20)); };
  const RecheckRow rows[] = {
      {"write over a file edited meanwhile", newerLocal, editRemote, kOverwriteOlder,
       &kTargetChanged,
       "Sync target https://srv.example/files/Sync/t changed after the change was decided",
       "edited"},
      {"write over a file that appeared meanwhile",
       [](Engine& e) {
         e.local->PutFile("/t", "local", At(10));
         return std::make_pair(e.local->Entry("/t"), e.remote->Entry("/t"));
       },
       editRemote, kOverwriteOlder, &kTargetChanged,
       "Sync target https://srv.example/files/Sync/t changed after the change was decided",
       "edited"},
      {"delete of a file edited meanwhile",
       [](Engine& e) {
         e.remote->PutFile("/t", "remote", At(5));
         return std::make_pair(e.local->DeletedEntry("/t"), e.remote->Entry("/t"));
       },
       editRemote, kOverwriteOlder, &kTargetChanged,
       "Sync target https://srv.example/files/Sync/t changed after the change was decided",
       "edited"},
      {"rename of a file edited meanwhile", newerLocal, editRemote, kRenameOlder, &kTargetChanged,
       "Sync target https://srv.example/files/Sync/t changed after the change was decided",
       "edited"},
      {"the target cannot be looked at", newerLocal,
       [](Engine& e) { e.remote->Fail(FakeOp::kCurrent, Status::Error("server unreachable")); },
       kOverwriteOlder, &kGenericError, "server unreachable", "remote"},
  };
  for (const RecheckRow& row : rows) {
    SCOPED_TRACE(row.name);
    Engine engine;
    engine.profile->ConflictResolution = row.resolution;
    engine.profile->ConflictDuration = std::chrono::seconds(60);
    // A deletion waits in the deletion guard and is carried out by a later Sync of the pair,
    // handed over like the pairs of a compare; its result is the one the row is about.
    auto handed = std::make_shared<util::Rendezvous<Status>>();
    engine.profile->OnPair = [handed](const std::shared_ptr<Profile>& p,
                                      const std::shared_ptr<Syncer>& l,
                                      const std::shared_ptr<Syncer>& r) {
      Status s = p->Sync(l, r);
      if (l->ID() != p->Local->ID()) handed->Give(std::move(s));
    };
    engine.Start();
    auto [local, remote] = row.pair(engine);
    // The guard looks at the roots before it lets the deletion go; only the target's look counts.
    engine.remote->OnCall(FakeOp::kCurrent, [&](const std::string& path) {
      if (path.empty() || path == "/") return;
      engine.remote->OnCall(FakeOp::kCurrent, nullptr);
      row.meanwhile(engine);
    });

    Status result = engine.profile->Sync(local, remote);
    if (result.ok() && local->Deleted()) result = handed->Take();
    EXPECT_THAT(result, HasErrorText(row.wantText));
    EXPECT_THAT(result, ::brinmoor::testing::StatusIsKind(row.wantKind));
    EXPECT_EQ(engine.remote->Content("/t"), row.wantContent);
    EXPECT_EQ(engine.remote->Paths().size(), 2u);  // nothing moved aside
    EXPECT_THAT(engine.journal->Lines(), IsEmpty());
  }
}

TEST(ChangeQueue, SyncCountIsRaisedForTheWholeCall) {
  // An identity of its own, so that no other test's calls are counted with it.
  Engine engine('/', "/home/u/Counted");
  const std::string id = engine.profile->ID();
  EXPECT_EQ(ProfileSyncCount(id), 0);  // never synchronised
  engine.Start();

  Gate gate;
  engine.remote->OnCall(FakeOp::kWrite, [&](const std::string&) { gate.Pass(); });
  Upload a = NewFile(engine, "/a");
  Upload b = NewFile(engine, "/b");
  std::thread first([&] { EXPECT_THAT(engine.profile->Sync(a.from, a.to), IsOk()); });
  std::thread second([&] { EXPECT_THAT(engine.profile->Sync(b.from, b.to), IsOk()); });
  // One change runs, the other waits in the queue: both calls count.
  ASSERT_TRUE(Eventually([&] { return ProfileSyncCount(id) == 2; }));
  ASSERT_TRUE(gate.WaitForArrivals(1));
  gate.Open();
  first.join();
  second.join();
  EXPECT_EQ(ProfileSyncCount(id), 0);

  // A call that does nothing, or that fails, lowers the count as well.
  EXPECT_THAT(engine.profile->Sync(engine.local->Entry("/none"), engine.remote->Entry("/none")),
              IsOk());
  EXPECT_EQ(ProfileSyncCount(id), 0);
  ASSERT_THAT(engine.profile->Stop(), IsOk());
  Upload late = NewFile(engine, "/late");
  EXPECT_THAT(engine.profile->Sync(late.from, late.to), StatusIs(kProfileStopped));
  EXPECT_EQ(ProfileSyncCount(id), 0);

  // Lowering never goes below 0, so a stray stop cannot hide a later call.
  syncing.stop(id);
  syncing.start(id);
  EXPECT_EQ(ProfileSyncCount(id), 1);
  syncing.stop(id);
}

TEST(ChangeQueue, ProfileDroppedWithoutStopEndsItsThreads) {
  const int before = ThreadCount();
  {
    Engine engine;
    engine.Start();
    Upload upload = NewFile(engine, "/a");
    ASSERT_THAT(engine.profile->Sync(upload.from, upload.to), IsOk());
  }
  EXPECT_TRUE(Eventually([&] { return ThreadCount() <= before; }));
}

}  // namespace
}  // namespace brinmoor::syncer
