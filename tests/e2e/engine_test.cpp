// End-to-end runs of the engine: first syncs, changes on either side for each direction, the
// conflict window, the ignore list, server faults and the re-check before a change is carried
// out.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "engine_fixture.h"
#include "remote/remote_poller.h"
#include "support/temp_dir.h"
#include "syncer/profile.h"

namespace brinmoor::e2e {
namespace {

using DevServer = ::brinmoor::testing::DevServerProcess;
using ::testing::Contains;
using ::testing::Each;
using ::testing::Not;
using ::testing::StartsWith;

const base::Time kOld = Ago(std::chrono::hours(48));

TEST(EngineTest, FirstSyncOfExistingTrees) {
  struct Case {
    const char* name;
    int direction;
    std::vector<std::pair<std::string, std::string>> local;  // relative path, content
    std::vector<std::pair<std::string, std::string>> server;
    std::vector<std::string> wantLocal;
    std::vector<std::string> wantServer;
  };
  const std::vector<std::string> tree = {"a.txt=a", "d1/", "d1/b.txt=b", "d1/d2/", "d1/d2/c.txt=c"};
  const std::vector<Case> cases = {
      {"up",
       syncer::kBothWays,
       {{"a.txt", "a"}, {"d1/b.txt", "b"}, {"d1/d2/c.txt", "c"}},
       {},
       tree,
       tree},
      {"down",
       syncer::kBothWays,
       {},
       {{"a.txt", "a"}, {"d1/b.txt", "b"}, {"d1/d2/c.txt", "c"}},
       tree,
       tree},
      {"both",
       syncer::kBothWays,
       {{"l.txt", "l"}, {"shared/l2.txt", "l2"}},
       {{"r.txt", "r"}, {"shared/r2.txt", "r2"}},
       {"l.txt=l", "r.txt=r", "shared/", "shared/l2.txt=l2", "shared/r2.txt=r2"},
       {"l.txt=l", "r.txt=r", "shared/", "shared/l2.txt=l2", "shared/r2.txt=r2"}},
      {"remote-only",
       syncer::kToRemoteOnly,
       {{"l.txt", "l"}, {"d/l2.txt", "l2"}},
       {{"r.txt", "r"}},
       {"d/", "d/l2.txt=l2", "l.txt=l"},
       {"d/", "d/l2.txt=l2", "l.txt=l", "r.txt=r"}},
      {"local-only",
       syncer::kToLocalOnly,
       {{"l.txt", "l"}},
       {{"r.txt", "r"}, {"d/r2.txt", "r2"}},
       {"d/", "d/r2.txt=r2", "l.txt=l", "r.txt=r"},
       {"d/", "d/r2.txt=r2", "r.txt=r"}},
  };
  std::vector<std::unique_ptr<SyncPair>> pairs;
  for (const Case& c : cases) {
    auto pair = std::make_unique<SyncPair>(std::string("first-") + c.name);
    for (const auto& [path, content] : c.local) WriteAt(pair->Local(path), content, kOld);
    for (const auto& [path, content] : c.server) WriteAt(pair->Server(path), content, kOld);
    pair->Start({.direction = c.direction});
    pairs.push_back(std::move(pair));
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    SyncPair& pair = *pairs[i];
    EXPECT_TRUE(Eventually([&] {
      return pair.LocalTree() == cases[i].wantLocal && pair.ServerTree() == cases[i].wantServer;
    })) << ::testing::PrintToString(pair.LocalTree())
        << ::testing::PrintToString(pair.ServerTree());
    pair.WaitUntilQuiet();
    EXPECT_EQ(pair.LocalTree(), cases[i].wantLocal) << "the forbidden side stays as it was";
    EXPECT_EQ(pair.ServerTree(), cases[i].wantServer);
    if (std::filesystem::exists(pair.Local("d1/b.txt"))) {
      EXPECT_EQ(ModifiedOf(pair.Local("d1/b.txt")), kOld) << "the time travels with the file";
      EXPECT_EQ(ModifiedOf(pair.Server("d1/b.txt")), kOld);
    }
  }
}

// Both sides start with the same files; then each side creates, edits, deletes and renames one
// file of its own.
TEST(EngineTest, ChangesOnEachSideFollowTheDirection) {
  const std::vector<std::string> names = {"edit-l.txt", "del-l.txt", "ren-l.txt",
                                          "edit-r.txt", "del-r.txt", "ren-r.txt"};
  struct Case {
    const char* name;
    int direction;
  };
  const Case cases[] = {{"both", syncer::kBothWays},
                        {"to-remote", syncer::kToRemoteOnly},
                        {"to-local", syncer::kToLocalOnly}};
  std::vector<std::unique_ptr<SyncPair>> pairs;
  for (const Case& c : cases) {
    auto pair = std::make_unique<SyncPair>(std::string("changes-") + c.name);
    for (const std::string& name : names) {
      WriteAt(pair->Local("sub/" + name), "old", kOld);
      WriteAt(pair->Server("sub/" + name), "old", kOld);
    }
    pair->Start({.direction = c.direction});
    pairs.push_back(std::move(pair));
  }
  for (auto& pair : pairs) pair->WaitUntilQuiet();

  for (auto& pair : pairs) {
    WriteAt(pair->Local("sub/new-l.txt"), "new", base::Now());
    WriteAt(pair->Local("sub/edit-l.txt"), "edited", base::Now());
    std::filesystem::remove(pair->Local("sub/del-l.txt"));
    std::filesystem::rename(pair->Local("sub/ren-l.txt"), pair->Local("sub/ren-l2.txt"));
    WriteAt(pair->Server("sub/new-r.txt"), "new", base::Now());
    WriteAt(pair->Server("sub/edit-r.txt"), "edited", base::Now());
    std::filesystem::remove(pair->Server("sub/del-r.txt"));
    std::filesystem::rename(pair->Server("sub/ren-r.txt"), pair->Server("sub/ren-r2.txt"));
  }

  // What each side did itself, and what the other side did when the direction lets it in.
  const std::vector<std::string> localDid = {"sub/edit-l.txt=edited", "sub/new-l.txt=new",
                                             "sub/ren-l2.txt=old"};
  const std::vector<std::string> localKept = {"sub/del-r.txt=old", "sub/edit-r.txt=old",
                                              "sub/ren-r.txt=old"};
  const std::vector<std::string> serverDid = {"sub/edit-r.txt=edited", "sub/new-r.txt=new",
                                              "sub/ren-r2.txt=old"};
  const std::vector<std::string> serverKept = {"sub/del-l.txt=old", "sub/edit-l.txt=old",
                                               "sub/ren-l.txt=old"};
  auto tree = [](std::vector<std::vector<std::string>> parts) {
    std::vector<std::string> all = {"sub/"};
    for (auto& part : parts) all.insert(all.end(), part.begin(), part.end());
    std::sort(all.begin(), all.end());
    return all;
  };
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    SyncPair& pair = *pairs[i];
    std::vector<std::string> wantLocal, wantServer;
    switch (cases[i].direction) {
      case syncer::kBothWays:
        wantLocal = wantServer = tree({localDid, serverDid});
        break;
      case syncer::kToRemoteOnly:
        wantLocal = tree({localDid, localKept});
        wantServer = tree({localDid, serverDid});
        break;
      case syncer::kToLocalOnly:
        wantLocal = tree({localDid, serverDid});
        wantServer = tree({serverDid, serverKept});
        break;
    }
    EXPECT_TRUE(Eventually([&] {
      return pair.LocalTree() == wantLocal && pair.ServerTree() == wantServer;
    })) << ::testing::PrintToString(pair.LocalTree())
        << ::testing::PrintToString(pair.ServerTree());
    pair.WaitUntilQuiet();
    EXPECT_EQ(pair.LocalTree(), wantLocal) << "the forbidden side is never touched";
    EXPECT_EQ(pair.ServerTree(), wantServer);
  }
}

TEST(EngineTest, ConflictWindowOverwritesOrMovesTheOlderFileAside) {
  struct Case {
    const char* name;
    int resolution;
  };
  const Case cases[] = {{"overwrite", syncer::kOverwriteOlder},
                        {"move-aside", syncer::kRenameOlder}};
  std::vector<std::unique_ptr<SyncPair>> pairs;
  for (const Case& c : cases) {
    auto pair = std::make_unique<SyncPair>(std::string("conflict-") + c.name);
    WriteAt(pair->Local("c.txt"), "first", kOld);
    WriteAt(pair->Server("c.txt"), "first", kOld);
    pair->Start({.resolution = c.resolution, .conflictWindow = std::chrono::hours(1)});
    pairs.push_back(std::move(pair));
  }
  for (auto& pair : pairs) pair->WaitUntilQuiet();

  // Both sides change within the window before either change is reconciled: the poller is held
  // while the local change, the newer one, is handled.
  remote::PauseWatcher();
  for (auto& pair : pairs) {
    WriteAt(pair->Server("c.txt"), "server", Ago(std::chrono::seconds(20)));
    WriteAt(pair->Local("c.txt"), "local", base::Now());
  }
  for (auto& pair : pairs) {
    EXPECT_TRUE(Eventually([&] { return testing::ReadFile(pair->Server("c.txt")) == "local"; }));
  }
  remote::ResumeWatcher();

  EXPECT_TRUE(pairs[0]->BothHold({"c.txt=local"}));
  // The older version lives on under a stamped name, on both sides.
  SyncPair& aside = *pairs[1];
  EXPECT_TRUE(Eventually([&] { return aside.LocalTree().size() == 2; }));
  EXPECT_TRUE(aside.BothHold(aside.ServerTree()));
  std::vector<std::string> tree = aside.LocalTree();
  ASSERT_EQ(tree.size(), 2u);
  EXPECT_THAT(tree, Contains("c.txt=local"));
  const std::string moved = tree[0] == "c.txt=local" ? tree[1] : tree[0];
  EXPECT_THAT(moved, StartsWith("c"));
  EXPECT_THAT(moved, ::testing::EndsWith(".txt=server"));
}

TEST(EngineTest, IgnoredNamesStayOnTheirSide) {
  SyncPair pair("ignore");
  // The browser application's default pattern for hidden names, and one of the user's own.
  const std::vector<std::string> patterns = {"(/\\.|^\\.{1}.+$)", "\\.tmp$"};
  WriteAt(pair.Local("keep.txt"), "k", kOld);
  WriteAt(pair.Local(".dotfile"), "d", kOld);
  WriteAt(pair.Local(".hidden/inside.txt"), "h", kOld);
  WriteAt(pair.Local("work.tmp"), "t", kOld);
  WriteAt(pair.Server("rkeep.txt"), "rk", kOld);
  WriteAt(pair.Server(".rdot"), "rd", kOld);
  WriteAt(pair.Server("rwork.tmp"), "rt", kOld);
  pair.Start({.ignore = patterns});

  EXPECT_TRUE(Eventually([&] {
    return std::filesystem::exists(pair.Server("keep.txt")) &&
           std::filesystem::exists(pair.Local("rkeep.txt"));
  }));
  WriteAt(pair.Local(".later"), "l", base::Now());
  WriteAt(pair.Local("later.txt"), "l", base::Now());
  EXPECT_TRUE(Eventually([&] { return std::filesystem::exists(pair.Server("later.txt")); }));
  pair.WaitUntilQuiet();
  EXPECT_EQ(pair.LocalTree(),
            (std::vector<std::string>{".dotfile=d", ".hidden/", ".hidden/inside.txt=h", ".later=l",
                                      "keep.txt=k", "later.txt=l", "rkeep.txt=rk", "work.tmp=t"}));
  EXPECT_EQ(pair.ServerTree(), (std::vector<std::string>{".rdot=rd", "keep.txt=k", "later.txt=l",
                                                         "rkeep.txt=rk", "rwork.tmp=rt"}));
}

TEST(EngineTest, AnUploadThatFailsIsRetriedAndNothingIsLost) {
  SyncPair pair("upload-fault");
  WriteAt(pair.Local("edited.txt"), "old", kOld);
  WriteAt(pair.Server("edited.txt"), "old", kOld);
  pair.Start();
  pair.WaitUntilQuiet();

  // The first upload of each file fails; the edited file's old copy has been deleted by then,
  // so for a while the server holds no copy of it at all.
  ASSERT_TRUE(Server().InjectFault("POST", "/v1/file/upload-fault", 2,
                                   DevServer::FaultAction::kStatus, 500));
  WriteAt(pair.Local("edited.txt"), "new content", base::Now());
  WriteAt(pair.Local("created.txt"), "created", base::Now());
  EXPECT_TRUE(pair.BothHold({"created.txt=created", "edited.txt=new content"}));
  pair.WaitUntilQuiet();
  EXPECT_TRUE(pair.BothHold({"created.txt=created", "edited.txt=new content"}))
      << "a pass that missed the file on the server must not have deleted the local one";
  EXPECT_THAT(LogTexts("local"), Each(Not(StartsWith("Error with syncing"))));
}

TEST(EngineTest, AServerThatFailsLongerThanTheRetriesIsLoggedOnceAndLaterChangesSync) {
  SyncPair pair("server-down");
  pair.Start();
  pair.WaitUntilQuiet();

  ASSERT_TRUE(Server().InjectFault("POST", "/v1/file/server-down", 1000,
                                   DevServer::FaultAction::kStatus, 503));
  WriteAt(pair.Local("a.txt"), "a", base::Now());
  auto failures = [] {
    std::vector<std::string> texts = LogTexts("local");
    return std::count_if(texts.begin(), texts.end(),
                         [](const std::string& t) { return t.starts_with("Error with syncing"); });
  };
  EXPECT_TRUE(Eventually([&] { return failures() >= 1; }));
  EXPECT_FALSE(std::filesystem::exists(pair.Server("a.txt")));

  ASSERT_TRUE(Server().ClearFaults());
  WriteAt(pair.Local("a.txt"), "a again", base::Now() + std::chrono::seconds(1));
  EXPECT_TRUE(pair.BothHold({"a.txt=a again"}));
  // Whatever the engine did while the server failed is over now: it was logged once.
  EXPECT_EQ(failures(), 1);
  EXPECT_THAT(
      LogTexts("local"),
      Contains("Error with syncing " + pair.RemoteId("a.txt") + " and " +
               pair.Local("a.txt").string() + " retrying.  Error: Request " + Server().baseUrl() +
               "/v1/file/server-down failed with a status of 503.  Message: "
               "Service Unavailable\n"));
}

// A change waits in the queue behind a slow one while the user edits its target; the edit must
// survive, whichever side it is on.
TEST(EngineTest, AnEditMadeWhileAnOlderCopyIsQueuedOverItSurvives) {
  struct Case {
    const char* name;
    bool editLocal;
  };
  for (const Case& c : {Case{"local edit", true}, Case{"server edit", false}}) {
    SCOPED_TRACE(c.name);
    SyncPair pair(std::string("recheck-") + (c.editLocal ? "local" : "server"));
    WriteAt(pair.Local("x.txt"), "old", kOld);
    WriteAt(pair.Server("x.txt"), "old", kOld);
    // One worker, so that the change of x.txt waits in the queue behind the slow transfer.
    pair.Start({.transfers = 1});
    pair.WaitUntilQuiet();
    const std::string folder = "/v1/file/recheck-" + std::string(c.editLocal ? "local" : "server");

    // The slow transfer is held until the edit has been made, however long the machine takes
    // to queue the next change behind it (within the engine's request time-out).
    constexpr auto kHeld = 25s;
    if (c.editLocal) {
      // The server's newer copy is queued behind a slow upload, then the local file is edited.
      remote::PauseWatcher();
      WriteAt(pair.Server("x.txt"), "server", Ago(std::chrono::seconds(30)));
      ASSERT_TRUE(
          Server().InjectFault("POST", folder, 1, DevServer::FaultAction::kDelay, 0, kHeld));
      WriteAt(pair.Local("slow.bin"), "slow", kOld);
      ASSERT_TRUE(Eventually([&] { return syncer::ProfileSyncCount(pair.profile()->ID()) > 0; }));
      // The pass that resuming runs waits for the reconciliation it starts, so it runs aside.
      // Joined on every way out, also when an assertion below ends the case early.
      std::jthread resumed([] { remote::ResumeWatcher(); });
      ASSERT_TRUE(Eventually([&] { return pair.profile()->PendingChanges() >= 1; }));
      WriteAt(pair.Local("x.txt"), "user", base::Now());
      ASSERT_TRUE(Server().ClearFaults());
      resumed.join();
    } else {
      // The local newer copy is queued behind a slow download, then the server file is edited.
      ASSERT_TRUE(Server().InjectFault("GET", folder + "/slow.bin", 1,
                                       DevServer::FaultAction::kDelay, 0, kHeld));
      WriteAt(pair.Server("slow.bin"), "slow", kOld);
      ASSERT_TRUE(Eventually([&] { return syncer::ProfileSyncCount(pair.profile()->ID()) > 0; }));
      WriteAt(pair.Local("x.txt"), "local", Ago(std::chrono::seconds(30)));
      ASSERT_TRUE(Eventually([&] { return pair.profile()->PendingChanges() >= 1; }));
      WriteAt(pair.Server("x.txt"), "user", base::Now());
      ASSERT_TRUE(Server().ClearFaults());
    }
    EXPECT_TRUE(pair.BothHold({"slow.bin=slow", "x.txt=user"}));
  }
}

}  // namespace
}  // namespace brinmoor::e2e
