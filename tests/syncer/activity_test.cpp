// What a profile has on hand, as the page reads it: the counts that keep it from being in step,
// what is left, the transfers and their bytes, the time it was last in step, and the copies it
// moved aside; first on the registry alone, then fed by a running profile over in-memory trees.
#include "syncer/activity.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "engine_fixture.h"
#include "support/periods.h"
#include "support/status_matchers.h"
#include "util/periods.h"

namespace brinmoor::syncer {
namespace {

using ::brinmoor::testing::FakeOp;
using ::brinmoor::testing::Gate;

// An identity no other test uses.
std::string freshID() {
  static std::atomic<int> next{0};
  // Every test here uses the one registry of Activity::Program(), so counts start from zero only
  // under an identity of their own.
  return "activity-test-" + std::to_string(++next);
}

// Each row adds its work, checks the view, then takes the same work away. The expected filesLeft
// does not count a file twice as it passes through the stages: 2 settling and 3 pairs make 5,
// which already covers the 4 being decided, while 3 queued and 1 running make 4, which covers the
// 1 being decided.
TEST(Activity, InStepOnlyWhenNothingAtAllIsLeft) {
  struct Row {
    const char* name;
    std::vector<std::pair<Work, int>> work;
    bool serverFails;
    bool busy;
    int filesLeft;
    bool inStep;  // whether the removal of the work leaves the profile in step
  } rows[] = {
      {"nothing", {}, false, false, 0, true},
      {"a change settling", {{Work::kSettling, 1}}, false, true, 1, true},
      {"pairs found by a compare", {{Work::kPairs, 5}}, false, true, 5, true},
      {"a pair and its Sync call and change are one file",
       {{Work::kPairs, 1}, {Work::kDeciding, 1}, {Work::kQueued, 1}},
       false,
       true,
       1,
       true},
      {"reports and compares add up",
       {{Work::kSettling, 2}, {Work::kPairs, 3}, {Work::kDeciding, 4}},
       false,
       true,
       5,
       true},
      {"queued changes beyond the reports count",
       {{Work::kDeciding, 1}, {Work::kQueued, 3}, {Work::kRunning, 1}},
       false,
       true,
       4,
       true},
      {"held deletions", {{Work::kHeld, 2}}, false, true, 2, true},
      {"a retry waiting is not busy", {{Work::kRetrying, 1}}, false, false, 0, true},
      {"a server that fails keeps it out of step", {}, true, false, 0, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Activity& activity = Activity::Program();
    const std::string id = freshID();
    if (row.serverFails) activity.ServerFailed(id, Status::Error("Couldn't connect to server"));
    for (const auto& [work, n] : row.work) activity.Add(id, work, n);
    ActivityView view = activity.View(id);
    EXPECT_EQ(view.Busy(), row.busy);
    EXPECT_EQ(view.FilesLeft(), row.filesLeft);
    // The identity is new and nothing has been removed yet, so no row can have a time here, not
    // even the one without work.
    EXPECT_FALSE(view.lastInStep.has_value());
    for (const auto& [work, n] : row.work) activity.Remove(id, work, n);
    EXPECT_FALSE(activity.View(id).Busy());
    // The time is set by an event that leaves nothing over, not by the mere absence of work. The
    // row "nothing" has inStep true but removes nothing, so it still expects no time.
    EXPECT_EQ(activity.View(id).lastInStep.has_value(), row.inStep && !row.work.empty());
  }
}

TEST(Activity, CountsNeverGoBelowZeroAndTheServerAnsweringBringsItInStep) {
  Activity& activity = Activity::Program();
  const std::string id = freshID();
  // Takes 3 changes and 100 bytes from an identity that has neither; both counts must stop at 0,
  // or later additions would be swallowed by the debt.
  activity.Remove(id, Work::kQueued, 3, 100);
  EXPECT_EQ(activity.View(id).of(Work::kQueued), 0);
  EXPECT_EQ(activity.View(id).bytesLeft, 0);

  EXPECT_FALSE(activity.View(id).lastInStep.has_value()) << "a removal of nothing is no change";

  // Three things now stand in the way one after another: the pair, the waiting retry and the
  // failing server. Each is cleared in turn, and only the last clearing may set the time.
  activity.Add(id, Work::kRetrying);
  activity.Add(id, Work::kPairs);
  activity.Remove(id, Work::kPairs);
  EXPECT_FALSE(activity.View(id).lastInStep.has_value()) << "a retry still waits";
  activity.ServerFailed(id, Status::Error("timed out"));
  activity.Remove(id, Work::kRetrying);
  EXPECT_FALSE(activity.View(id).lastInStep.has_value()) << "the server still fails";
  // No work is left to remove at this point, so the server's answer itself has to set the time.
  activity.ServerAnswered(id);
  ActivityView view = activity.View(id);
  EXPECT_TRUE(view.serverError.ok());
  EXPECT_TRUE(view.lastInStep.has_value());
}

TEST(Activity, TransfersTellTheBytesLeftTheCurrentFileAndTheRate) {
  Activity& activity = Activity::Program();
  const std::string id = freshID();
  activity.Add(id, Work::kPairs, 2, 3000);  // two pairs not yet decided, guessed at 3000 bytes
  const std::uint64_t first = activity.Began(id, "/a.bin", 1000);
  const std::uint64_t second = activity.Began(id, "/b.bin", 500);
  // Beginning a transfer adds its size to the guess for the pairs: 3000 + 1000 + 500 = 4500.
  EXPECT_EQ(activity.View(id).bytesLeft, 3000 + 1000 + 500);
  EXPECT_EQ(activity.View(id).currentFile, "/b.bin") << "the transfer begun last";
  EXPECT_EQ(activity.View(id).of(Work::kRunning), 2) << "a transfer runs a change";

  activity.Moved(id, first, 400);
  activity.Moved(id, first, 600);
  // The two moves add up to the whole 1000 bytes of the first transfer, which leaves 3500. The
  // transfer still counts as running until Ended is called for it.
  EXPECT_EQ(activity.View(id).bytesLeft, 3000 + 500);
  EXPECT_TRUE(Eventually([&] { return activity.View(id).bytesPerSecond > 0; }));
  // The second transfer ends with none of its 500 bytes moved. They must leave the total all the
  // same, as the 3000 expected further down shows.
  activity.Ended(id, second);
  // The current file falls back to the transfer still open, although all its bytes have moved.
  EXPECT_EQ(activity.View(id).currentFile, "/a.bin");
  activity.Ended(id, first);
  EXPECT_EQ(activity.View(id).currentFile, "");
  activity.Moved(id, first, 100);  // a transfer that ended counts nothing more
  EXPECT_EQ(activity.View(id).bytesLeft, 3000);
  // The bytes are given again because the removal has to take back the same guess that Add put in;
  // this is also the last work, so it sets the time.
  activity.Remove(id, Work::kPairs, 2, 3000);
  ActivityView idle = activity.View(id);
  EXPECT_EQ(idle.bytesLeft, 0);
  EXPECT_TRUE(idle.lastInStep.has_value());
}

TEST(Activity, KeepsTheNewestMovedAsideCopies) {
  Activity& activity = Activity::Program();
  const std::string id = freshID();
  // Five more than the limit are noted, so "/f0" to "/f4" must be dropped. The view lists the
  // newest first: its front is the last one noted and its back is "/f5".
  for (std::size_t i = 0; i < kMovedAsideKept + 5; ++i) {
    activity.NoteMovedAside(
        id, MovedAside{"/f" + std::to_string(i), "/f" + std::to_string(i) + " stamp",
                       At(static_cast<int>(i)), i % 2 == 1});
  }
  ActivityView view = activity.View(id);
  ASSERT_EQ(view.movedAside.size(), kMovedAsideKept);
  EXPECT_EQ(view.movedAside.front().path, "/f" + std::to_string(kMovedAsideKept + 4));
  EXPECT_EQ(view.movedAside.back().path, "/f5");
}

// Waits until a started profile's first compare has found all in step (its end may come just
// after the Sync call's).
::testing::AssertionResult firstCompareEnded(const std::string& id) {
  return Eventually([&] {
    ActivityView view = Activity::Program().View(id);
    return view.lastInStep.has_value() && !view.Busy();
  });
}

TEST(Activity, ARunningProfileIsBusyUntilItsLastChangeIsWritten) {
  Engine engine;
  // One transfer at a time, so that the two others are seen waiting behind the held one.
  engine.profile->Transfers = 1;
  engine.Start();
  Activity& activity = Activity::Program();
  const std::string id = engine.profile->ID();
  ASSERT_TRUE(firstCompareEnded(id));
  const base::Time firstInStep = *activity.View(id).lastInStep;

  Gate gate;
  engine.remote->OnCall(FakeOp::kWrite, [&](const std::string&) { gate.Pass(); });
  for (const char* path : {"/a.txt", "/b.txt", "/c.txt"}) {
    engine.local->PutFile(path, std::string(100, 'x'), At(0));
  }
  // The three as a compare of the roots finds them.
  std::vector<std::pair<std::shared_ptr<Syncer>, std::shared_ptr<Syncer>>> pairs;
  for (const char* path : {"/a.txt", "/b.txt", "/c.txt"}) {
    pairs.emplace_back(engine.local->Entry(path), engine.remote->Entry(path));
  }
  engine.profile->dispatch(std::move(pairs));
  ASSERT_TRUE(gate.WaitForArrivals(1));
  ActivityView held = activity.View(id);
  EXPECT_TRUE(held.Busy());
  EXPECT_EQ(held.FilesLeft(), 3);
  EXPECT_EQ(held.of(Work::kRunning), 1);
  EXPECT_EQ(held.bytesLeft, 300) << "one transfer begun, two files decided or guessed";
  EXPECT_THAT(held.currentFile, ::testing::AnyOf("/a.txt", "/b.txt", "/c.txt"));
  EXPECT_EQ(held.lastInStep, firstInStep) << "not in step while the changes wait";

  gate.Open();
  ASSERT_TRUE(Eventually([&] { return !activity.View(id).Busy(); }));
  ActivityView done = activity.View(id);
  EXPECT_EQ(done.FilesLeft(), 0);
  EXPECT_EQ(done.bytesLeft, 0);
  ASSERT_TRUE(done.lastInStep.has_value());
  EXPECT_GE(*done.lastInStep, firstInStep);
  EXPECT_EQ(engine.remote->Content("/c.txt"), std::string(100, 'x'));
}

TEST(Activity, ASyncNowIsTheCompareAFailureWaitsFor) {
  // A change that failed for good asks for the trees to be compared again later, and until then
  // the profile waits to retry; the user's "Sync now" (or "Try again now") is that compare.
  util::Periods periods = util::CurrentPeriods();
  periods.retry = std::chrono::minutes(10);
  testing::ScopedPeriods longWait(periods);
  Engine engine;
  engine.Start();
  Activity& activity = Activity::Program();
  const std::string id = engine.profile->ID();
  ASSERT_TRUE(firstCompareEnded(id));

  engine.profile->RequestRescan();
  engine.profile->RequestRescan();
  EXPECT_EQ(activity.View(id).of(Work::kRetrying), 1) << "asked twice, one compare to come";
  engine.profile->RescanNow();
  EXPECT_TRUE(Eventually([&] {
    ActivityView view = activity.View(id);
    return view.of(Work::kRetrying) == 0 && !view.Busy();
  }));
}

TEST(Activity, AConflictMovedAsideIsNotedWithItsSide) {
  Engine engine;
  engine.profile->ConflictResolution = kRenameOlder;
  engine.profile->ConflictDuration = std::chrono::seconds(60);
  engine.Start();
  // The local copy has the later time, so kRenameOlder picks the server's copy to move aside.
  engine.local->PutFile("/c.txt", "local", At(10));
  engine.remote->PutFile("/c.txt", "remote", At(0));
  ASSERT_THAT(engine.profile->Sync(engine.local->Entry("/c.txt"), engine.remote->Entry("/c.txt")),
              ::brinmoor::testing::IsOk());
  // Sync returns only after its changes have been carried out, so the note can be read at once
  // without polling.
  ActivityView view = Activity::Program().View(engine.profile->ID());
  ASSERT_EQ(view.movedAside.size(), 1u);
  EXPECT_EQ(view.movedAside[0].path, "/c.txt");
  EXPECT_TRUE(view.movedAside[0].remote) << "the older copy, the server's, was moved aside";
  EXPECT_THAT(view.movedAside[0].movedTo, ::testing::StartsWith("/c"));
  EXPECT_THAT(view.movedAside[0].movedTo, ::testing::EndsWith(".txt"));
  // The unchanged name would pass both checks above, so this one proves that the copy really got
  // another name.
  EXPECT_NE(view.movedAside[0].movedTo, "/c.txt");
}

}  // namespace
}  // namespace brinmoor::syncer
