// End-to-end runs of what both sides last agreed on: changes made while a profile did not run are
// found at its next start, deletions on either side follow, an entry changed on the other side
// since is kept, and a vanished root or a mass deletion pauses the profile instead of emptying
// the other side.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/change_routing.h"
#include "engine_fixture.h"
#include "local/local_entry.h"
#include "remote/remote_poller.h"
#include "support/status_matchers.h"
#include "syncer/sync_base.h"
#include "syncer/sync_count.h"
#include "util/periods.h"

namespace brinmoor::e2e {
namespace {

// Waits until the server has served the injected fault and the reconciliation that met it has
// ended, so that what it recorded is in the store before the test stops the profile.
::testing::AssertionResult faultHandled(const SyncPair& pair) {
  return Eventually([&] {
    return Server().FaultsUsedUp() == true && syncer::ProfileSyncCount(pair.profile()->ID()) == 0;
  });
}

using ::testing::Contains;
using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::Not;

// A tree that existed before the profile first ran, and edits made later while it did not run.
const base::Time kBefore = Ago(std::chrono::hours(48));
const base::Time kLater = Ago(std::chrono::hours(1));

TEST(ConvergenceTest, WhatChangedWhileStoppedIsFoundAtTheNextStart) {
  struct Case {
    const char* name;
    std::function<void(SyncPair&)> meanwhile;  // while the profile does not run
    std::vector<std::string> want;
  };
  // Every case starts from this tree, synced both ways.
  const std::vector<std::pair<std::string, std::string>> start = {
      {"a.txt", "a"}, {"b.txt", "b"}, {"d/c.txt", "c"}, {"d/e.txt", "e"}};
  const std::vector<Case> cases = {
      {"local file deleted",
       [](SyncPair& p) { std::filesystem::remove(p.Local("a.txt")); },
       {"b.txt=b", "d/", "d/c.txt=c", "d/e.txt=e"}},
      {"server file deleted",
       [](SyncPair& p) { std::filesystem::remove(p.Server("b.txt")); },
       {"a.txt=a", "d/", "d/c.txt=c", "d/e.txt=e"}},
      {"local folder deleted",
       [](SyncPair& p) { std::filesystem::remove_all(p.Local("d")); },
       {"a.txt=a", "b.txt=b"}},
      {"server folder deleted",
       [](SyncPair& p) { std::filesystem::remove_all(p.Server("d")); },
       {"a.txt=a", "b.txt=b"}},
      {"local file edited, server file added",
       [](SyncPair& p) {
         WriteAt(p.Local("a.txt"), "a2", kLater);
         WriteAt(p.Server("d/new.txt"), "n", kLater);
       },
       {"a.txt=a2", "b.txt=b", "d/", "d/c.txt=c", "d/e.txt=e", "d/new.txt=n"}},
      {"deleted locally, edited on the server: kept",
       [](SyncPair& p) {
         std::filesystem::remove(p.Local("a.txt"));
         WriteAt(p.Server("a.txt"), "a-server", kLater);
       },
       {"a.txt=a-server", "b.txt=b", "d/", "d/c.txt=c", "d/e.txt=e"}},
      {"deleted on the server, edited locally: kept",
       [](SyncPair& p) {
         std::filesystem::remove(p.Server("b.txt"));
         WriteAt(p.Local("b.txt"), "b-local", kLater);
       },
       {"a.txt=a", "b.txt=b-local", "d/", "d/c.txt=c", "d/e.txt=e"}},
      {"folder deleted locally, a file added to it on the server: only that file stays",
       [](SyncPair& p) {
         std::filesystem::remove_all(p.Local("d"));
         WriteAt(p.Server("d/late.txt"), "late", kLater);
       },
       {"a.txt=a", "b.txt=b", "d/", "d/late.txt=late"}},
  };
  std::vector<std::unique_ptr<SyncPair>> pairs;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto pair = std::make_unique<SyncPair>("stopped-" + std::to_string(i));
    for (const auto& [path, content] : start) WriteAt(pair->Local(path), content, kBefore);
    pair->Start();
    pairs.push_back(std::move(pair));
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    ASSERT_TRUE(pairs[i]->BothHold({"a.txt=a", "b.txt=b", "d/", "d/c.txt=c", "d/e.txt=e"}));
    pairs[i]->WaitUntilQuiet();
    pairs[i]->Stop();
    cases[i].meanwhile(*pairs[i]);
    pairs[i]->Start();
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_TRUE(pairs[i]->BothHold(cases[i].want));
    EXPECT_FALSE(pairs[i]->paused()) << pairs[i]->paused()->detail;
  }
  EXPECT_THAT(LogTexts("remote"),
              Contains(HasSubstr("it was deleted on the other side, but "
                                 "changed here after the two sides last agreed")));
}

// A server file is replaced by a delete and an upload; a program stopped between the two must
// not take the missing file for a deletion on the server and delete the only copy left.
TEST(ConvergenceTest, AReplacementCutOffAfterItsDeleteIsUploadedAgainAtTheNextStart) {
  using Fault = ::brinmoor::testing::DevServerProcess::FaultAction;
  SyncPair pair("cut-replacement");
  WriteAt(pair.Local("a.txt"), "old", kBefore);
  pair.Start();
  ASSERT_TRUE(pair.BothHold({"a.txt=old"}));
  pair.WaitUntilQuiet();

  ASSERT_TRUE(Server().InjectFault("POST", "/v1/file/cut-replacement", 100, Fault::kStatus, 503));
  WriteAt(pair.Local("a.txt"), "new", kLater);
  ASSERT_TRUE(Eventually([&] { return pair.ServerTree().empty(); }));
  pair.Stop();
  ASSERT_TRUE(Server().ClearFaults());

  pair.Start();
  EXPECT_TRUE(pair.BothHold({"a.txt=new"}));
}

// An upload that reached the server but whose answer was lost: the local file deleted before
// the program ran again is deleted on the server too, not taken for a new file there.
TEST(ConvergenceTest, AnUploadWhoseAnswerWasLostCountsAsAgreed) {
  using Fault = ::brinmoor::testing::DevServerProcess::FaultAction;
  SyncPair pair("lost-answer");
  pair.Start();
  ASSERT_TRUE(pair.BothHold({}));
  pair.WaitUntilQuiet();

  util::SetPeriods(kRetryAfterTheStop);
  ASSERT_TRUE(Server().InjectFault("POST", "/v1/file/lost-answer", 1, Fault::kLoseAnswer));
  WriteAt(pair.Local("a.txt"), "a", kBefore);
  ASSERT_TRUE(Eventually([&] { return pair.ServerTree() == std::vector<std::string>{"a.txt=a"}; }));
  ASSERT_TRUE(faultHandled(pair));
  pair.Stop();
  util::SetPeriods(kPeriods);

  std::filesystem::remove(pair.Local("a.txt"));
  pair.Start();
  EXPECT_TRUE(pair.BothHold({}));
}

// An upload that reached the server with its answer lost, then a newer version whose
// replacement kept failing until the program stopped: the server still holds the first, which
// the local side had, so a local deletion afterwards deletes it there instead of bringing it back.
TEST(ConvergenceTest, AnUnconfirmedUploadStillCountsAfterANewerOneFailed) {
  using Fault = ::brinmoor::testing::DevServerProcess::FaultAction;
  SyncPair pair("sent-before");
  pair.Start();
  ASSERT_TRUE(pair.BothHold({}));
  pair.WaitUntilQuiet();
  const std::string id = pair.profile()->ID();
  pair.Stop();

  // What a program killed after its first upload arrived leaves behind: the server holds the
  // file, and the record says only that it was being sent. The user edits it meanwhile.
  WriteAt(pair.Server("a.txt"), "a", kBefore);
  syncer::AgreedEntry sending{.pending = true};
  sending.sending = syncer::NotedVersion{1, base::NearestSecond(kBefore)};
  ASSERT_THAT(syncer::SyncBase(id).Agree("/a.txt", sending), testing::IsOk());
  WriteAt(pair.Local("a.txt"), "ab", kLater);

  util::SetPeriods(kRetryAfterTheStop);
  ASSERT_TRUE(
      Server().InjectFault("DELETE", "/v1/file/sent-before/a.txt", 1000, Fault::kStatus, 503));
  pair.Start();
  ASSERT_TRUE(Eventually([&] {
    std::optional<syncer::AgreedEntry> noted = syncer::SyncBase(id).Get("/a.txt");
    return noted && noted->sending.size == 2 && syncer::ProfileSyncCount(id) == 0;
  }));
  pair.Stop();
  ASSERT_TRUE(Server().ClearFaults());
  util::SetPeriods(kPeriods);
  ASSERT_EQ(pair.ServerTree(), std::vector<std::string>{"a.txt=a"});

  std::filesystem::remove(pair.Local("a.txt"));
  pair.Start();
  EXPECT_TRUE(pair.BothHold({}));
}

// A file deleted while its upload was on the way, the upload landing after the compare that
// found both sides without it (its answer lost, or the program killed): the copy it leaves on the
// server is the program's own, and the deletion goes on to it instead of bringing the file back.
TEST(ConvergenceTest, AnUploadThatLandsAfterItsFileWasDeletedIsDeletedToo) {
  SyncPair pair("late-upload");
  pair.Start();
  ASSERT_TRUE(pair.BothHold({}));
  pair.WaitUntilQuiet();
  const std::string id = pair.profile()->ID();
  pair.Stop();

  syncer::AgreedEntry sending{.pending = true};
  sending.sending = syncer::NotedVersion{1, base::NearestSecond(kBefore)};
  ASSERT_THAT(syncer::SyncBase(id).Agree("/a.txt", sending), testing::IsOk());
  pair.Start();
  pair.WaitUntilQuiet();
  ASSERT_TRUE(pair.BothHold({}));

  WriteAt(pair.Server("a.txt"), "a", kBefore);
  EXPECT_TRUE(pair.BothHold({}));
}

// A download that reached the disk while the program ended before it noted the agreement: the
// file deleted on the server before the next start is deleted locally too, not sent back; a
// local file that differs from what was being received is the user's and is kept.
TEST(ConvergenceTest, ADownloadWhoseAgreementWasNotNotedCountsAsReceived) {
  struct Case {
    const char* name;
    const char* localContent;  // "a" is what was being received
    std::vector<std::string> after;
  };
  const Case cases[] = {
      {"the received version", "a", {}},
      {"a version of the user's own", "ab", {"a.txt=ab"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SyncPair pair(std::string("unnoted-download-") + (c.after.empty() ? "same" : "other"));
    pair.Start();
    ASSERT_TRUE(pair.BothHold({}));
    pair.WaitUntilQuiet();
    const std::string id = pair.profile()->ID();
    pair.Stop();

    // What a program killed between the download's rename and its agreement leaves behind,
    // after the server's owner deleted the file.
    WriteAt(pair.Local("a.txt"), c.localContent, kBefore);
    syncer::AgreedEntry receiving{.pending = true};
    receiving.receiving = syncer::NotedVersion{1, base::NearestSecond(kBefore)};
    ASSERT_THAT(syncer::SyncBase(id).Agree("/a.txt", receiving), testing::IsOk());

    pair.Start();
    EXPECT_TRUE(pair.BothHold(c.after));
  }
}

// A newer version that never reached the server (its replacement failed at the delete) leaves
// the version both sides agreed on standing: a local deletion afterwards still deletes it there.
TEST(ConvergenceTest, AFailedReplacementKeepsTheAgreedVersion) {
  using Fault = ::brinmoor::testing::DevServerProcess::FaultAction;
  SyncPair pair("failed-replacement");
  WriteAt(pair.Local("a.txt"), "v1", kBefore);
  pair.Start();
  ASSERT_TRUE(pair.BothHold({"a.txt=v1"}));
  pair.WaitUntilQuiet();

  util::SetPeriods(kRetryAfterTheStop);
  ASSERT_TRUE(Server().ClearRequestCounts());
  ASSERT_TRUE(
      Server().InjectFault("DELETE", "/v1/file/failed-replacement/a.txt", 1, Fault::kStatus, 503));
  WriteAt(pair.Local("a.txt"), "v2", kLater);
  // The replacement has begun with its delete, which failed.
  ASSERT_TRUE(Eventually([&] {
    std::optional<::brinmoor::testing::DevServerProcess::RequestCounts> counts =
        Server().Requests();
    return counts && counts->deleted >= 1;
  }));
  ASSERT_TRUE(faultHandled(pair));
  pair.Stop();
  util::SetPeriods(kPeriods);

  std::filesystem::remove(pair.Local("a.txt"));
  pair.Start();
  EXPECT_TRUE(pair.BothHold({}));
}

// A local change whose server entry cannot be built at that moment is not kept anywhere; the
// trees are compared again once the server answers, and that finds it.
TEST(ConvergenceTest, AChangeMadeWhileTheServerFailedIsFoundByTheNextCompare) {
  using Fault = ::brinmoor::testing::DevServerProcess::FaultAction;
  SyncPair pair("server-moment");
  pair.Start();
  ASSERT_TRUE(pair.BothHold({}));
  pair.WaitUntilQuiet();

  ASSERT_TRUE(Server().InjectFault("GET", "/v1/properties/file/server-moment/a.txt", 1,
                                   Fault::kStatus, 503));
  WriteAt(pair.Local("a.txt"), "a", kBefore);
  EXPECT_TRUE(pair.BothHold({"a.txt=a"}));
  EXPECT_THAT(LogTexts("local"),
              Contains(HasSubstr("Error building remote syncer for local syncer")));
}

// A folder deleted on one side whose copy on the other side cannot be listed at that moment is
// neither deleted nor kept: it is looked at again once the listing answers.
TEST(ConvergenceTest, AFolderDeletedWhileItsServerCopyCannotBeListedGoesOnBothSides) {
  using Fault = ::brinmoor::testing::DevServerProcess::FaultAction;
  SyncPair pair("unlisted-folder");
  WriteAt(pair.Local("d/x.txt"), "x", kBefore);
  pair.Start();
  ASSERT_TRUE(pair.BothHold({"d/", "d/x.txt=x"}));
  pair.WaitUntilQuiet();

  ASSERT_TRUE(Server().InjectFault("GET", "/v1/properties/file/unlisted-folder/d/", 3,
                                   Fault::kStatus, 503));
  std::filesystem::remove_all(pair.Local("d"));
  EXPECT_TRUE(pair.BothHold({}));
  EXPECT_THAT(LogTexts("remote"), Not(Contains(HasSubstr("unlisted-folder/d: it was deleted"))));
}

// A folder made on the server whose making was not confirmed (its watch failed afterwards, or the
// answer was lost and the looks after it failed too) is the program's own all the same: deleted
// locally before the profile runs again, it goes on the server too instead of coming back.
TEST(ConvergenceTest, AFolderMadeOnTheServerCountsAsAgreedAlsoWhenThatWasNotConfirmed) {
  using Fault = ::brinmoor::testing::DevServerProcess::FaultAction;
  struct Rule {
    const char* method;
    std::string prefix;
    int count;
    Fault action;
  };
  struct Case {
    const char* name;
    const char* top;
    // The folder is made while the profile runs (its monitor reports it); before the start
    // otherwise (the start's compare finds it).
    bool whileRunning;
    std::vector<Rule> faults;
  };
  // The lost answer comes first: run after the other case in the same process, it did not show
  // the fault it is here for.
  const Case cases[] = {
      {"its answer was lost, and the looks after it failed",
       "lost-folder",
       false,
       {{"POST", "/v1/file/lost-folder/d", 1, Fault::kLoseAnswer},
        {"GET", "/v1/properties/file/lost-folder/d", 2, Fault::kStatus}}},
      {"its watch failed",
       "unwatched-folder",
       true,
       {{"GET", "/v1/properties/file/unwatched-folder/d/", 1, Fault::kStatus}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SyncPair pair(c.top);
    pair.Start();
    ASSERT_TRUE(pair.BothHold({}));
    pair.WaitUntilQuiet();
    if (!c.whileRunning) pair.Stop();

    util::SetPeriods(kRetryAfterTheStop);
    for (const Rule& rule : c.faults) {
      ASSERT_TRUE(Server().InjectFault(rule.method, rule.prefix, rule.count, rule.action, 503));
    }
    std::filesystem::create_directories(pair.Local("d"));
    if (!c.whileRunning) pair.Start();
    ASSERT_TRUE(Eventually([&] { return pair.ServerTree() == std::vector<std::string>{"d/"}; }));
    ASSERT_TRUE(faultHandled(pair));
    pair.Stop();
    util::SetPeriods(kPeriods);

    std::filesystem::remove(pair.Local("d"));
    pair.Start();
    EXPECT_TRUE(pair.BothHold({}));
  }
}

// A folder noted while it was being made on one side and found there at the next start came from
// the program: its absence on the other side is a deletion. Found only on the side it came from,
// it was never made, and is made now.
TEST(ConvergenceTest, AFolderNotedOnItsWayCountsOnlyOnTheSideItWasMadeOn) {
  struct Case {
    const char* name;
    bool toServer;  // the folder was being made on the server; in the local folder otherwise
    bool onServer;  // where it stands at the next start; in the local folder otherwise
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"made on the server, then deleted locally", true, true, {}},
      {"made locally, then deleted on the server", false, false, {}},
      {"never made on the server", true, false, {"d/"}},
      {"never made locally", false, true, {"d/"}},
  };
  std::vector<std::unique_ptr<SyncPair>> pairs;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto pair = std::make_unique<SyncPair>("noted-folder-" + std::to_string(i));
    pair->Start();
    pairs.push_back(std::move(pair));
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    SyncPair& pair = *pairs[i];
    ASSERT_TRUE(pair.BothHold({}));
    pair.WaitUntilQuiet();
    const std::string id = pair.profile()->ID();
    pair.Stop();
    syncer::AgreedEntry onItsWay{.isDir = true, .pending = true};
    (cases[i].toServer ? onItsWay.sending : onItsWay.receiving) = syncer::NotedVersion{0, {}};
    ASSERT_THAT(syncer::SyncBase(id).Agree("/d", onItsWay), testing::IsOk());
    std::filesystem::create_directories(cases[i].onServer ? pair.Server("d") : pair.Local("d"));
    pair.Start();
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_TRUE(pairs[i]->BothHold(cases[i].want));
  }
}

// The program wrote into a folder (its time changed) just as the folder went on the server: the
// folder's report must not bring it back there.
TEST(ConvergenceTest, AFolderGoneOnTheServerIsNotMadeAgainByALateLocalReport) {
  SyncPair pair("late-report");
  WriteAt(pair.Local("d/x.txt"), "x", kBefore);
  pair.Start();
  ASSERT_TRUE(pair.BothHold({"d/", "d/x.txt=x"}));
  pair.WaitUntilQuiet();

  remote::PauseWatcher();
  std::filesystem::remove_all(pair.Server("d"));
  app::localChanges(pair.profile(), local::File::New(pair.Local("d").string()));
  remote::ResumeWatcher();

  EXPECT_TRUE(pair.BothHold({}));
}

TEST(ConvergenceTest, AMassDeletionWaitsForTheUsersWord) {
  constexpr int kFiles = 30;
  struct Case {
    const char* name;
    syncer::DeletionMode answer;
    std::vector<std::string> want;
  };
  std::vector<std::string> all;
  std::vector<std::string> kept;
  for (int i = 0; i < kFiles; ++i) {
    const std::string name = "f" + std::to_string(100 + i) + ".txt";
    all.push_back(name + "=" + std::to_string(i));
    if (i >= 25) kept.push_back(name + "=" + std::to_string(i));
  }
  const std::vector<Case> cases = {{"go on", syncer::DeletionMode::kGoOn, kept},
                                   {"restore", syncer::DeletionMode::kRestore, all}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SyncPair pair(std::string("mass-") + (c.answer == syncer::DeletionMode::kGoOn ? "go" : "back"));
    for (int i = 0; i < kFiles; ++i) {
      WriteAt(pair.Local("f" + std::to_string(100 + i) + ".txt"), std::to_string(i), kBefore);
    }
    pair.Start();
    ASSERT_TRUE(pair.BothHold(all));
    pair.WaitUntilQuiet();

    for (int i = 0; i < 25; ++i)
      std::filesystem::remove(pair.Local("f" + std::to_string(100 + i) + ".txt"));
    ASSERT_TRUE(Eventually([&] { return pair.paused().has_value(); }));
    EXPECT_EQ(pair.paused()->reason, syncer::PauseReason::kMassDeletion);
    // The burst is what came within a settling period of each other: on a busy machine the
    // last of the 25 may come after the guard has already seen more than half of the files go.
    EXPECT_THAT(pair.paused()->detail,
                ContainsRegex("Deleting (1[6-9]|2[0-5]) files on the server \\(of 30 files\\)"));
    EXPECT_EQ(pair.ServerTree(), all);

    pair.Start({.deletions = c.answer});
    EXPECT_TRUE(pair.BothHold(c.want));
    EXPECT_FALSE(pair.paused());
  }
}

TEST(ConvergenceTest, AFewDeletionsGoThroughAtOnce) {
  SyncPair pair("few-deletions");
  for (int i = 0; i < 30; ++i) WriteAt(pair.Local("f" + std::to_string(i)), "x", kBefore);
  pair.Start();
  ASSERT_TRUE(Eventually([&] { return pair.ServerTree().size() == 30; }));
  pair.WaitUntilQuiet();
  for (int i = 0; i < 3; ++i) std::filesystem::remove(pair.Local("f" + std::to_string(i)));
  EXPECT_TRUE(Eventually([&] { return pair.ServerTree().size() == 27; }));
  EXPECT_FALSE(pair.paused());
}

TEST(ConvergenceTest, AVanishedRootPausesTheProfileAndDeletesNothing) {
  struct Case {
    const char* name;
    std::function<void(SyncPair&)> vanish;
    syncer::PauseReason reason;
    std::function<std::vector<std::string>(SyncPair&)> untouched;
  };
  const std::vector<Case> cases = {
      {"local folder removed with everything in it",
       [](SyncPair& p) { std::filesystem::remove_all(p.Local()); },
       syncer::PauseReason::kLocalFolderMissing, [](SyncPair& p) { return p.ServerTree(); }},
      {"server folder removed", [](SyncPair& p) { std::filesystem::remove_all(p.Server()); },
       syncer::PauseReason::kServerFolderMissing, [](SyncPair& p) { return p.LocalTree(); }},
  };
  const std::vector<std::string> tree = {"a.txt=a", "d/", "d/b.txt=b"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SyncPair pair(std::string("vanish-") +
                  (c.reason == syncer::PauseReason::kLocalFolderMissing ? "local" : "server"));
    WriteAt(pair.Local("a.txt"), "a", kBefore);
    WriteAt(pair.Local("d/b.txt"), "b", kBefore);
    pair.Start();
    ASSERT_TRUE(pair.BothHold(tree));
    pair.WaitUntilQuiet();

    c.vanish(pair);
    ASSERT_TRUE(Eventually([&] { return pair.paused().has_value(); }));
    EXPECT_EQ(pair.paused()->reason, c.reason);
    EXPECT_EQ(c.untouched(pair), tree);
  }
}

}  // namespace
}  // namespace brinmoor::e2e
