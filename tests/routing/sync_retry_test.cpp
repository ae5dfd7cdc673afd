// One failed pair retried through a real profile over in-memory trees: how many attempts it
// gets, what reaches the activity log, and what is carried over to the fresh entries.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/failed_items.h"
#include "app/retry.h"
#include "brinmoorclient/curl_handles.h"
#include "datastore/store.h"
#include "log/activity_log.h"
#include "support/eventually.h"
#include "support/fake_tree.h"
#include "support/periods.h"
#include "support/status_matchers.h"
#include "support/temp_dir.h"
#include "syncer/activity.h"
#include "syncer/base_writer.h"
#include "syncer/profile.h"
#include "util/periods.h"

namespace brinmoor::app {
namespace {

using namespace std::chrono_literals;
using ::brinmoor::testing::Eventually;
using ::brinmoor::testing::FakeOp;
using ::brinmoor::testing::FakeTree;
using ::brinmoor::testing::IsOk;
using ::testing::AllOf;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::Field;
using ::testing::IsEmpty;

// Takes a pair that has already failed once, runs it through a RetryQueue on a separate thread,
// then checks the trees, the activity log and the list of failed items. The fixture starts a real
// profile on two in-memory trees, and builders() supplies fresh entries from them, so the state a
// test gives the trees beforehand decides the outcome. Failed items and activity are looked up by
// profile ID and are not held by the fixture. Some tests skip the queue and call Sync or
// NoteOutcome directly, and the last one needs no profile at all.
const base::Time kOlder{std::chrono::seconds(1'600'000'000)};
// The two times lie 100 seconds apart, which is inside the 300-second ConflictDuration that the
// renaming test sets.
const base::Time kNewer{std::chrono::seconds(1'600'000'100)};

class SyncRetryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_THAT(datastore::Open(dir_.Join("sync.ds")), IsOk());
    local_ = FakeTree::Make("local", "/home/u/sync");
    remote_ = FakeTree::Make("remote", "http://127.0.0.1:1/v1/file/docs");
    profile_ = std::make_shared<syncer::Profile>();
    profile_->Name = "test";
    profile_->Local = local_->Entry("");
    profile_->Remote = remote_->Entry("");
    ASSERT_THAT(profile_->Start(), IsOk());
    // The first compare of the empty roots is over before a test puts files there, so it never
    // reconciles them beside the pair under test.
    ASSERT_TRUE(idle());
  }

  // Every test's profile has the same identity, and the program's registries keep what a
  // profile left by its identity: the next test must find none of this one's work. Its
  // agreements go into this test's store before it closes (waiting, they would be seen by the
  // next test's lookups and written into its store), its failed items go as they do when a
  // profile is deleted, and its waits for a retry end.
  void TearDown() override {
    (void)profile_->Stop();
    EXPECT_TRUE(idle());
    syncer::BaseWriter::Shared().Flush();
    ASSERT_THAT(datastore::Close(), IsOk());
    FailedItems::Program().Forget(profile_->ID());
    // A compare that a failure asked for is dropped once its time comes for a stopped profile.
    EXPECT_TRUE(Eventually([&] {
      return syncer::Activity::Program().View(profile_->ID()).of(syncer::Work::kRetrying) == 0;
    }));
  }

  // Waits until the profile has nothing on hand: no pair being reconciled, no change decided,
  // queued, running or held.
  ::testing::AssertionResult idle() {
    return Eventually([&] { return !syncer::Activity::Program().View(profile_->ID()).Busy(); });
  }

  // Fresh entries come from the trees as they are when the retry runs; `failLocal` builds fail
  // that many times first.
  EntryBuilders builders(int failLocal = 0) {
    // The count is shared, so copies of the builder use up the same failures. With 2, the first
    // two calls see 2 and 1 and fail; the third sees 0 and builds the entry.
    auto failures = std::make_shared<int>(failLocal);
    EntryBuilders b;
    b.local = [this, failures](const std::string& id) -> Result<std::shared_ptr<syncer::Syncer>> {
      if ((*failures)-- > 0) return Status::Error("no disk");
      // Cutting off the base turns `/home/u/sync/a.txt` into `/a.txt`, the form in which the tree
      // names its files.
      return local_->Entry(id.substr(local_->base().size()));
    };
    b.remote = [this](const syncer::Syncer& stored) -> Result<std::shared_ptr<syncer::Syncer>> {
      return remote_->Entry(stored.ID().substr(remote_->base().size()));
    };
    return b;
  }

  // Runs `pair` on a queue of its own until it leaves the queue: a try after which nothing is
  // pending any more.
  void retryUntilDone(std::shared_ptr<syncRetry> pair) {
    std::atomic<bool> finished{false};
    RetryQueue* running = nullptr;
    RetryQueue queue(kRetryCapacity, {nullptr, [&] {
                                        if (running->Pending() == 0) finished = true;
                                      }});
    running = &queue;
    ASSERT_TRUE(queue.Submit(std::move(pair)));
    std::thread task([&] { queue.Run(); });
    EXPECT_TRUE(Eventually([&] { return finished.load(); }));
    // A wait still under way (a test that failed) ends at once, so the task can be joined.
    RetryNow(profile_->ID());
    queue.Close();
    task.join();
  }

  std::vector<log::Entry> logged() {
    Result<std::vector<log::Entry>> entries = log::Get("", 0);
    EXPECT_THAT(entries, IsOk());
    return entries ? *entries : std::vector<log::Entry>{};
  }

  testing::ScopedPeriods periods_{{.retry = 10ms}};
  // Declared first and so destroyed last: the store's folder outlives the trees and the profile.
  testing::TempDir dir_;
  std::shared_ptr<FakeTree> local_;
  std::shared_ptr<FakeTree> remote_;
  std::shared_ptr<syncer::Profile> profile_;
};

TEST_F(SyncRetryTest, AFirstRetryThatSucceedsLogsNothing) {
  local_->PutFile("/a.txt", "new", kNewer);
  auto pair =
      std::make_shared<syncRetry>(profile_, local_->Entry("/a.txt"), remote_->Entry("/a.txt"),
                                  "local", Status::Error("upload failed"), builders());
  retryUntilDone(pair);
  EXPECT_EQ(remote_->Content("/a.txt"), "new");
  // The count covers failed retries only. The failure handed to the constructor is not one of
  // them, so a pair that succeeds at once still shows 0.
  EXPECT_EQ(pair->retryCount(), 0);
  EXPECT_THAT(logged(), IsEmpty());
}

// A change refused because its target changed after the decision failed on old facts: the pair
// is decided once more at once, from fresh entries, instead of being listed as failed until a
// retry. A target that changes at every look is left to the retries after the second decision.
TEST_F(SyncRetryTest, APairDecidedOnOldFactsIsDecidedOnceMoreAtOnce) {
  struct Case {
    const char* name;
    int edits;  // how many looks at the target find it edited just before
    bool settles;
  };
  const Case cases[] = {{"edited once", 1, true}, {"edited at every look", 1000, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = c.settles ? "/once.txt" : "/always.txt";
    local_->PutFile(path, "local", kNewer);
    remote_->PutFile(path, "server", kOlder);
    std::shared_ptr<syncer::Syncer> local = local_->Entry(path);
    std::shared_ptr<syncer::Syncer> remote = remote_->Entry(path);
    int edits = 0;
    remote_->OnCall(FakeOp::kCurrent, [&](const std::string&) {
      if (edits == c.edits) return;
      ++edits;
      remote_->PutFile(path, "edited", kOlder + std::chrono::seconds(edits));
    });

    Status synced = SyncDecidingAgain(*profile_, local, remote, builders());
    remote_->OnCall(FakeOp::kCurrent, nullptr);
    if (c.settles) {
      EXPECT_THAT(synced, IsOk());
      EXPECT_EQ(remote_->Content(path), "local");
    } else {
      EXPECT_TRUE(synced.Is(syncer::kTargetChanged)) << synced.text();
      EXPECT_EQ(edits, 2) << "decided twice";
      EXPECT_EQ(remote_->Content(path), "edited");
    }
  }
}

TEST_F(SyncRetryTest, ThreeFailedRetriesLogOnceWithTheReportingSideAndDropThePair) {
  local_->PutFile("/a.txt", "new", kNewer);
  remote_->Fail(FakeOp::kWrite, Status::Error("disk full"));
  auto pair =
      std::make_shared<syncRetry>(profile_, local_->Entry("/a.txt"), remote_->Entry("/a.txt"),
                                  "remote", Status::Error("disk full"), builders());
  retryUntilDone(pair);

  // The first failure was only passed in as a Status and wrote nothing, so each write counted here
  // belongs to a retry.
  EXPECT_EQ(remote_->Calls(FakeOp::kWrite), kMaxRetries);
  // ElementsAre demands exactly one entry, so the earlier failures must stay out of the log. The
  // remote side reported the error, and its ID comes first in the text although the local entry
  // was passed first.
  EXPECT_THAT(logged(), ElementsAre(AllOf(
                            Field(&log::Entry::Type, "remote"),
                            Field(&log::Entry::Log,
                                  "Error with syncing http://127.0.0.1:1/v1/file/docs/a.txt and "
                                  "/home/u/sync/a.txt retrying.  Error: disk full\n"))));
}

TEST_F(SyncRetryTest, ATryAgainNowThatComesWhileAnAttemptRunsIsNotLost) {
  // The user asks while an attempt is under way, and that attempt fails: the next one comes at
  // once instead of a whole retry period later.
  util::Periods periods = util::CurrentPeriods();
  periods.retry = std::chrono::minutes(10);
  testing::ScopedPeriods longWait(periods);
  local_->PutFile("/a.txt", "new", kNewer);
  const std::string id = profile_->ID();
  EntryBuilders hurried = builders();
  hurried.local = [build = hurried.local, id, first = std::make_shared<bool>(true)](
                      const std::string& path) -> Result<std::shared_ptr<syncer::Syncer>> {
    if (std::exchange(*first, false)) {
      RetryNow(id);
      return Status::Error("no disk");
    }
    return build(path);
  };
  auto pair =
      std::make_shared<syncRetry>(profile_, local_->Entry("/a.txt"), remote_->Entry("/a.txt"),
                                  "local", Status::Error("upload failed"), hurried);
  RetryNow(id);
  retryUntilDone(pair);
  EXPECT_EQ(remote_->Content("/a.txt"), "new");
}

TEST_F(SyncRetryTest, ATryAgainNowDuringTheFirstFailedAttemptEndsTheFirstWait) {
  util::Periods periods = util::CurrentPeriods();
  periods.retry = std::chrono::minutes(10);
  testing::ScopedPeriods longWait(periods);
  local_->PutFile("/a.txt", "new", kNewer);
  const auto began = std::chrono::steady_clock::now();
  RetryNow(profile_->ID());  // while the reconciliation that then failed was under way
  auto pair =
      std::make_shared<syncRetry>(profile_, local_->Entry("/a.txt"), remote_->Entry("/a.txt"),
                                  "local", Status::Error("upload failed"), builders(), began);
  retryUntilDone(pair);
  EXPECT_EQ(remote_->Content("/a.txt"), "new");
}

TEST_F(SyncRetryTest, EntriesThatCannotBeBuiltAreLoggedAndDoNotCountAsAttempts) {
  local_->PutFile("/a.txt", "new", kNewer);
  remote_->Fail(FakeOp::kWrite, Status::Error("disk full"));
  auto pair =
      std::make_shared<syncRetry>(profile_, local_->Entry("/a.txt"), remote_->Entry("/a.txt"),
                                  "remote", Status::Error("disk full"), builders(2));
  retryUntilDone(pair);

  // The two failed builds never reach a write. Were they counted as attempts, there would be two
  // writes fewer than kMaxRetries.
  EXPECT_EQ(remote_->Calls(FakeOp::kWrite), kMaxRetries);
  // Of one type, only the last entry of a second is kept; the pair's own type differs here.
  std::vector<log::Entry> entries = logged();
  // Contains leaves the number of entries open: the two failed builds leave one entry if they fall
  // in the same second and two if a second boundary lies between them.
  EXPECT_THAT(entries, Contains(Field(&log::Entry::Log,
                                      "Error building local syncer /home/u/sync/a.txt for retying "
                                      "error: no disk")));
  EXPECT_THAT(entries,
              Contains(Field(&log::Entry::Log, ::testing::StartsWith("Error with syncing"))));
}

TEST_F(SyncRetryTest, TheDeletionMarkIsCarriedOverToTheFreshEntry) {
  remote_->PutFile("/gone.txt", "old", kOlder);
  // The fresh local entry comes from a plain Entry() call and by itself shows only a missing file.
  // Without the carried-over mark, the retry could take the remote file for a new one and copy it
  // back.
  auto pair = std::make_shared<syncRetry>(profile_, local_->DeletedEntry("/gone.txt"),
                                          remote_->Entry("/gone.txt"), "local",
                                          Status::Error("server away"), builders());
  retryUntilDone(pair);
  // The deletion waits in the deletion guard until its burst has been judged.
  EXPECT_TRUE(Eventually([&] { return !remote_->Has("/gone.txt"); }));
  EXPECT_THAT(logged(), IsEmpty());
}

// A stopped profile (paused, edited or deleted) has nobody left to carry its pairs out. Entries
// that cannot be built do not count as attempts, so such a pair would otherwise be tried for ever,
// listing its item again each time for a profile that is gone.
TEST_F(SyncRetryTest, APairOfAStoppedProfileIsDroppedQuietly) {
  struct Case {
    const char* name;
    int failedBuilds;
  };
  for (const Case& c : {Case{"its entries build", 0}, Case{"its entries cannot be built", 1000}}) {
    SCOPED_TRACE(c.name);
    local_->PutFile("/a.txt", "new", kNewer);
    ASSERT_THAT(profile_->Stop(), IsOk());
    auto pair = std::make_shared<syncRetry>(
        profile_, local_->Entry("/a.txt"), remote_->Entry("/a.txt"), "local",
        Status::Error("upload failed"), builders(c.failedBuilds));
    retryUntilDone(pair);
    EXPECT_FALSE(remote_->Has("/a.txt"));
    EXPECT_THAT(logged(), IsEmpty());
    EXPECT_EQ(FailedItems::Program().Count(profile_->ID()), 0u);
  }
}

TEST_F(SyncRetryTest, APairWhoseProfileStopsBetweenItsTriesLeavesNoFailedItemBehind) {
  local_->PutFile("/a.txt", "new", kNewer);
  EntryBuilders stopping = builders();
  auto builds = std::make_shared<int>(0);
  stopping.local = [this, builds](const std::string&) -> Result<std::shared_ptr<syncer::Syncer>> {
    if (++*builds == 1) {
      EXPECT_THAT(profile_->Stop(), IsOk());
    }
    return Status::Error("no disk");
  };
  retryUntilDone(std::make_shared<syncRetry>(profile_, local_->Entry("/a.txt"),
                                             remote_->Entry("/a.txt"), "local",
                                             Status::Error("upload failed"), stopping));
  EXPECT_EQ(*builds, 1) << "nothing is built for a stopped profile";
  EXPECT_EQ(FailedItems::Program().Count(profile_->ID()), 0u);
  EXPECT_EQ(syncer::Activity::Program().View(profile_->ID()).of(syncer::Work::kRetrying), 0);
}

TEST_F(SyncRetryTest, AfterMovingTheOlderFileAsideTheNewerTakesItsName) {
  profile_->ConflictResolution = syncer::kRenameOlder;
  profile_->ConflictDuration = std::chrono::seconds(300);
  struct Case {
    const char* name;
    bool localIsOlder;
  };
  for (const Case& c : {Case{"local older", true}, Case{"remote older", false}}) {
    SCOPED_TRACE(c.name);
    // Both rounds use the same trees, so each gets its own file name, `/l.txt` or `/r.txt`, and
    // the second does not meet the files of the first.
    const std::string path = std::string("/") + (c.localIsOlder ? "l" : "r") + ".txt";
    local_->PutFile(path, "local", c.localIsOlder ? kOlder : kNewer);
    remote_->PutFile(path, "remote", c.localIsOlder ? kNewer : kOlder);
    ASSERT_THAT(profile_->Sync(local_->Entry(path), remote_->Entry(path)), IsOk());

    std::shared_ptr<FakeTree> older = c.localIsOlder ? local_ : remote_;
    const std::string newer = c.localIsOlder ? "remote" : "local";
    // With the local side older, `/l.txt` ends as "remote" on both sides, while the text "local"
    // survives only under the new name in the local tree.
    EXPECT_EQ(older->Content(path), newer);
    EXPECT_EQ((c.localIsOlder ? remote_ : local_)->Content(path), newer);
    std::vector<std::string> moved;
    for (const std::string& p : older->Paths()) {
      // Keeps paths that begin with `/l` or `/r`, leaving out the tree's root, the file itself and
      // whatever the other round left behind.
      if (p != "" && p != path && p.rfind(path.substr(0, 2), 0) == 0) moved.push_back(p);
    }
    ASSERT_EQ(moved.size(), 1u) << "the older copy is kept under a stamped name";
    EXPECT_EQ(older->Content(moved[0]), c.localIsOlder ? "local" : "remote");
  }
}

TEST_F(SyncRetryTest, AFailedItemStaysListedUntilItsPathIsReconciled) {
  local_->PutFile("/a.txt", "new", kNewer);
  // The server cannot be reached: the write fails as a refused connection does.
  const Status away = Status::Error(brinmoorclient::kTransportError, "Couldn't connect to server",
                                    static_cast<int>(CURLE_COULDNT_CONNECT));
  remote_->Fail(FakeOp::kWrite, away);
  // Lists the item before any retry runs, as a failed first attempt would.
  NoteOutcome(*profile_, *local_->Entry("/a.txt"), away, NextRetryEstimate(0));
  retryUntilDone(std::make_shared<syncRetry>(profile_, local_->Entry("/a.txt"),
                                             remote_->Entry("/a.txt"), "local", away, builders()));

  const std::string id = profile_->ID();
  // The retries ran out; the item waits for the next compare of the trees, and says so.
  std::vector<FailedItem> listed = FailedItems::Program().List(id, 10);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].path, "/a.txt");
  EXPECT_THAT(listed[0].reason, ::testing::StartsWith("Nothing answers at this address"));
  EXPECT_EQ(listed[0].details, "Couldn't connect to server");
  // The pair has left the queue by now, yet the item still carries a time for its next try.
  EXPECT_TRUE(listed[0].nextTry.has_value());
  syncer::ActivityView failing = syncer::Activity::Program().View(id);
  EXPECT_FALSE(failing.serverError.ok()) << "the profile's server is marked as away";
  EXPECT_GT(failing.of(syncer::Work::kRetrying), 0);

  // An OK status lifts the failure set above, so writes succeed again. The dropped pair does not
  // come back by itself, which is why a new one is submitted.
  remote_->Fail(FakeOp::kWrite, Status());
  retryUntilDone(std::make_shared<syncRetry>(profile_, local_->Entry("/a.txt"),
                                             remote_->Entry("/a.txt"), "local", away, builders()));
  EXPECT_EQ(FailedItems::Program().Count(id), 0u);
  EXPECT_TRUE(syncer::Activity::Program().View(id).serverError.ok());
  EXPECT_EQ(remote_->Content("/a.txt"), "new");
}

// An item whose file is gone from both sides (deleted alone, or with its folder) is never
// reconciled again by itself; the next successful reconciliation of a folder above it lets it go,
// while items whose files are still there stay until their own pairs are reconciled.
TEST_F(SyncRetryTest, FailedItemsWhoseFilesAreGoneLeaveWithTheirFoldersReconciliation) {
  const Status away = Status::Error(brinmoorclient::kTransportError, "Couldn't connect to server",
                                    static_cast<int>(CURLE_COULDNT_CONNECT));
  local_->PutDir("/d");
  local_->PutDir("/d/sub");
  for (const char* path : {"/d/gone.txt", "/d/kept.txt", "/d/sub/deep.txt", "/other.txt"}) {
    local_->PutFile(path, "x", kNewer);
    NoteOutcome(*profile_, *local_->Entry(path), away, NextRetryEstimate(0));
  }
  const std::string id = profile_->ID();
  ASSERT_EQ(FailedItems::Program().Count(id), 4u);
  local_->Remove("/d/gone.txt");
  local_->Remove("/d/sub");

  NoteOutcome(*profile_, *local_->Entry("/d"), Status(), std::nullopt);
  std::vector<std::string> left;
  for (const FailedItem& item : FailedItems::Program().List(id, 10)) left.push_back(item.path);
  EXPECT_THAT(left, ::testing::UnorderedElementsAre("/d/kept.txt", "/other.txt"));

  // A failed reconciliation of the folder lets nothing go.
  local_->Remove("/d/kept.txt");
  NoteOutcome(*profile_, *local_->Entry("/d"), away, NextRetryEstimate(0));
  EXPECT_EQ(FailedItems::Program().Count(id), 3u) << "the folder itself is listed now";
}

TEST(RetryWait, RetryNowEndsTheWaitOfItsProfileOnly) {
  util::Periods periods = util::CurrentPeriods();
  // Ten minutes is far longer than the test should run, so a wait that ends here was ended by
  // RetryNow and not by the period running out.
  periods.retry = std::chrono::minutes(10);
  testing::ScopedPeriods longWait(periods);
  std::atomic<int> ended{0};
  // Taken before the thread starts, so a RetryNow for "p" still counts if it arrives before the
  // waiter has begun to wait. Without that, the hurry could be lost and the join would last the
  // full period.
  const auto since = std::chrono::steady_clock::now();
  std::thread waiter([&] {
    waitRetryPeriod("p", since);
    ++ended;
  });
  RetryNow("another profile");
  EXPECT_EQ(ended.load(), 0);
  RetryNow("p");
  EXPECT_TRUE(Eventually([&] { return ended.load() == 1; }));
  waiter.join();

  // A hurry that came before the wait began does not cut it short.
  RetryNow("q");
  // Taken after the first RetryNow for "q", which makes that call older than the wait and leaves
  // it without effect. The second call is newer and raises the count from 1 to 2.
  const auto after = std::chrono::steady_clock::now();
  std::thread later([&] {
    waitRetryPeriod("q", after);
    ++ended;
  });
  EXPECT_EQ(ended.load(), 1);
  RetryNow("q");
  EXPECT_TRUE(Eventually([&] { return ended.load() == 2; }));
  later.join();
}

}  // namespace
}  // namespace brinmoor::app
