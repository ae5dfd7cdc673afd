// The local change monitor with real inotify and real files. The monitor is process-wide, so one
// environment starts it once, over the real notifier wrapped so that a test can make a watch fail
// or lose events; every test works in folders of its own.

#include "local/local_monitor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "datastore/store.h"
#include "local/local_entry.h"
#include "local/monitor_state.h"
#include "local/temp_names.h"
#include "log/activity_log.h"
#include "support/eventually.h"
#include "support/periods.h"
#include "support/readers.h"
#include "support/status_matchers.h"
#include "support/temp_dir.h"
#include "support/under_wine.h"
#include "syncer/profile.h"
#include "util/executor.h"
#include "util/periods.h"

namespace brinmoor::local {
namespace {

// The system's code for "no watch left" and what its message tells the user to do.
#ifdef _WIN32
constexpr int kWatchLimitCode = 1816;  // ERROR_NOT_ENOUGH_QUOTA: windows.h would clash here
// Each of these parts has to occur in the text of the failed watch's status.
constexpr const char* kWatchLimitAdvice[] = {"no resources left", "close other programs"};
#else
// What inotify_add_watch reports when the user's limit on watches is reached.
constexpr int kWatchLimitCode = ENOSPC;
constexpr const char* kWatchLimitAdvice[] = {"fs.inotify.max_user_watches", "sysctl"};
#endif

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using testing::Eventually;
using testing::HasErrorText;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::IsOk;
using testing::StatusIs;
using testing::TempDir;
using testing::WriteFile;

constexpr auto kDeadline = testing::kPatience;
// A short settling period that keeps the tests quick. It is process-wide, so a test that changes
// it has to set it back.
constexpr auto kSettle = 200ms;

// The real notifier, with faults a test can switch on.
class TestNotifier : public platform::FileNotifier {
 public:
  explicit TestNotifier(std::unique_ptr<platform::FileNotifier> real) : real_(std::move(real)) {}

  // With the switch on, the real notifier is not asked at all. The error is built by the
  // platform's own function from the system's code, so its kind and text follow the platform's
  // rules.
  Status Watch(const std::string& folder) override {
    if (watchLimit_.load()) return platform::WatchErrorStatus(folder, kWatchLimitCode);
    return real_->Watch(folder);
  }
  Status Unwatch(const std::string& folder) override {
    {
      // Whether the folder exists is noted before the call is passed on, which lets a test prove
      // that a folder was unregistered before it was removed. The lock covers only the list, not
      // the real call.
      std::lock_guard lock(mu_);
      unwatched_.emplace_back(folder, fs::exists(folder));
    }
    return real_->Unwatch(folder);
  }
  bool Fence(std::function<void()> passed) override { return real_->Fence(std::move(passed)); }
  // A pending overflow is looked at before each read of the real notifier, and exchange makes sure
  // it is reported once. While losing_ is set, events are swallowed but other kinds of notice
  // still get through. Losing ends before the overflow is handed out, so events read after it
  // count again.
  platform::FileNotice Next() override {
    for (;;) {
      if (overflowNow_.exchange(false)) {
        losing_.store(false);
        platform::FileNotice notice;
        notice.type = platform::FileNotice::Type::kError;
        notice.error = Status::Error(platform::kNotifierOverflow, "test overflow: events lost");
        return notice;
      }
      platform::FileNotice notice = real_->Next();
      if (losing_.load() && notice.type == platform::FileNotice::Type::kEvent) continue;
      return notice;
    }
  }
  Status Close() override { return real_->Close(); }

  void SetWatchLimit(bool on) { watchLimit_.store(on); }

  // Drops the events of the changes that `change` makes, then reports an overflow.
  void LoseEventsOf(const std::function<void()>& change) {
    // The order matters: dropping starts before the change so that its first event is caught too,
    // and the fence is placed after it, so the overflow is raised only once the events of the
    // change have been passed.
    losing_.store(true);
    change();
    real_->Fence([this] { overflowNow_.store(true); });
  }

  // The folders unwatched since the last call, each with whether it still existed then.
  std::vector<std::pair<std::string, bool>> TakeUnwatched() {
    std::lock_guard lock(mu_);
    return std::exchange(unwatched_, {});
  }

 private:
  std::unique_ptr<platform::FileNotifier> real_;
  // Atomic because tests switch these on their own thread while the monitor uses the notifier on
  // others.
  std::atomic<bool> watchLimit_{false};
  std::atomic<bool> losing_{false};
  std::atomic<bool> overflowNow_{false};
  std::mutex mu_;
  std::vector<std::pair<std::string, bool>> unwatched_;  // Guarded by mu_.
};

// What the handler saw, copied at the time of the call, so a later change on disk does not alter a
// recorded call.
struct Call {
  std::string profile;
  std::string path;
  bool exists;
  bool deleted;
  std::int64_t size;
};

// The change handler of the tests: keeps every call, and can hold one path's calls.
class Recorder {
 public:
  // Records the call before it holds it, so a held call already counts in CallsFor and
  // WaitForCalls. A held call blocks the monitor's thread that made it until Release.
  void Handle(const std::shared_ptr<syncer::Profile>& profile,
              const std::shared_ptr<syncer::Syncer>& entry) {
    std::unique_lock lock(mu_);
    calls_.push_back(
        {profile->Name, entry->ID(), entry->Exists(), entry->Deleted(), entry->Size()});
    changed_.notify_all();
    if (entry->ID() == holdPath_) {
      ++held_;
      changed_.notify_all();
      // Waiting gives up mu_, so the test can still read the calls and other paths can still be
      // recorded. It ends only when holdPath_ is empty; choosing another path to hold does not
      // free it.
      changed_.wait(lock, [&] { return holdPath_.empty(); });
    }
  }

  std::vector<Call> CallsFor(const std::string& path) {
    std::lock_guard lock(mu_);
    std::vector<Call> out;
    for (const Call& c : calls_) {
      if (c.path == path) out.push_back(c);
    }
    return out;
  }

  std::vector<Call> All() {
    std::lock_guard lock(mu_);
    return calls_;
  }

  ::testing::AssertionResult WaitForCalls(const std::string& path, std::size_t count) {
    // Satisfied by count calls or more, and further ones may still follow. Tests that expect an
    // exact number therefore call waitQuiet before they count.
    return Eventually([&] { return CallsFor(path).size(); }, ::testing::Ge(count));
  }

  void Hold(const std::string& path) {
    std::lock_guard lock(mu_);
    holdPath_ = path;
    // Reset so that WaitUntilHeld answers for this hold and not for an earlier one.
    held_ = 0;
  }
  ::testing::AssertionResult WaitUntilHeld() {
    return Eventually([&] {
      std::lock_guard lock(mu_);
      return held_ > 0;
    });
  }
  void Release() {
    std::lock_guard lock(mu_);
    holdPath_.clear();
    changed_.notify_all();
  }

  void Clear() {
    std::lock_guard lock(mu_);
    calls_.clear();
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<Call> calls_;  // Guarded by mu_.
  std::string holdPath_;     // Guarded by mu_.
  int held_ = 0;             // Guarded by mu_.
};

// Both are set when the environment is set up, so they can be used only from running tests. The
// notifier belongs to the monitor and is merely borrowed here; the recorder is reached through
// this global by the handler on the monitor's threads.
Recorder* recorder = nullptr;
TestNotifier* notifier = nullptr;

// Starts the one monitor all tests share. The short settling period and the open datastore are in
// place before the watcher starts, so its first work already finds both.
class MonitorEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    util::SetPeriods({.settle = kSettle});
    ASSERT_THAT(datastore::Open(store_.Join("sync.ds")), IsOk());
    recorder = new Recorder;
    Result<std::unique_ptr<platform::FileNotifier>> real = platform::NewFileNotifier();
    ASSERT_THAT(real, IsOk());
    auto wrapped = std::make_unique<TestNotifier>(std::move(*real));
    // Taken before the move below, which leaves wrapped empty.
    notifier = wrapped.get();
    ASSERT_THAT(StartWatcherWith([](const auto& p, const auto& s) { recorder->Handle(p, s); },
                                 std::move(wrapped)),
                IsOk());
  }
  // Closes the store while its folder still exists: store_ is destroyed later, together with the
  // environment.
  void TearDown() override { (void)datastore::Close(); }

 private:
  TempDir store_;
};

// Registers the environment during static initialisation, before any test runs. Googletest takes
// ownership of the object; the variable is there only to make the call happen.
const auto* const environment = ::testing::AddGlobalTestEnvironment(new MonitorEnvironment);

// Waits until every job the shared executor holds now has finished: each of its threads takes
// one marker, and all markers wait for each other.
void drainSharedExecutor() {
  util::Executor& executor = util::Executor::Shared();
  // With four threads, four markers are posted. A marker blocks its thread until all have arrived,
  // so no thread can take two, and the fourth arrival means each thread is done with its earlier
  // job. Calling this from one of the executor's own threads would fail at the deadline, since
  // that thread could not take its marker.
  std::size_t threads = executor.threadCount();
  auto mu = std::make_shared<std::mutex>();
  auto cv = std::make_shared<std::condition_variable>();
  auto arrived = std::make_shared<std::size_t>(0);
  for (std::size_t i = 0; i < threads; ++i) {
    // Captured by value: the markers share ownership of the mutex, condition and counter, which
    // therefore survive if the wait below gives up first.
    executor.Post([=] {
      std::unique_lock lock(*mu);
      ++*arrived;
      cv->notify_all();
      cv->wait(lock, [&] { return *arrived >= threads; });
    });
  }
  std::unique_lock lock(*mu);
  ASSERT_TRUE(cv->wait_for(lock, kDeadline, [&] { return *arrived >= threads; }));
}

// Waits until the event task has read every event of the changes made so far.
void waitEventsRead() {
  // Weaker than waitQuiet: events have been read but perhaps not handled. It is the one to use
  // while a test holds the handler, because draining the executor could then not finish. The flag
  // is shared because the callback may run after a timed-out wait has returned.
  auto passed = std::make_shared<std::atomic<bool>>(false);
  ASSERT_TRUE(notifier->Fence([passed] { passed->store(true); }));
  ASSERT_TRUE(Eventually([&] { return passed->load(); })) << "the events were never read";
}

// Waits until the monitor has read every event of the changes made so far and handled them all.
void waitQuiet() {
  auto passed = std::make_shared<std::atomic<bool>>(false);
  // The fence covers the changes made before this call. After it has passed, the poll drains the
  // executor and looks at the pending changes, again and again, because a change can still be
  // pending after one drain.
  ASSERT_TRUE(notifier->Fence([passed] { passed->store(true); }));
  ASSERT_TRUE(Eventually([&] {
    if (!passed->load()) return false;
    // Drained before the size is read, so that jobs already queued have had their effect on it.
    drainSharedExecutor();
    return changes().size() == 0;
  })) << "the monitor never became quiet";
}

// Profiles made for the same folder differ in their name and in the remote path derived from it.
// The remote path is only named here, not created.
std::shared_ptr<syncer::Profile> profileFor(const std::string& local, const std::string& name) {
  auto profile = std::make_shared<syncer::Profile>();
  profile->Name = name;
  profile->Local = File::New(local);
  profile->Remote = File::New("/remote/" + name);
  return profile;
}

// A file whose modification time lies long in the past: it has settled already.
void writeOldFile(const std::string& path, const std::string& content) {
  // Written first and dated back afterwards, since writing sets the current time.
  WriteFile(path, content);
  fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::hours(1));
}

class LocalMonitor : public ::testing::Test {
 protected:
  void SetUp() override { recorder->Clear(); }
  // The order matters: unregister, let the remaining events run out, then discard the recorded
  // unwatches, so that nothing of this test shows up in the next. dir_ still exists at this point,
  // because members are destroyed after TearDown.
  void TearDown() override {
    // Leave nothing registered for the next test.
    for (const auto& profile : profiles_) {
      (void)File::New(dir_.path().string())->stopWatcherRecursive(profile.get());
    }
    waitQuiet();
    notifier->TakeUnwatched();
  }

  std::shared_ptr<syncer::Profile> watch(const std::string& name) {
    auto profile = profileFor(dir_.path().string(), name);
    // Remembered before the start is attempted, so TearDown also cleans up after one that failed.
    // Only the test's top folder is registered, not the folders below it.
    profiles_.push_back(profile);
    EXPECT_THAT(File::New(dir_.path().string())->StartMonitor(profile), IsOk());
    return profile;
  }

  TempDir dir_;
  std::vector<std::shared_ptr<syncer::Profile>> profiles_;
};

// Registration is by folder and profile and does not reach into subfolders: sub/deeper.txt lies
// inside the tree but must stay silent. One change in the shared folder gives one call for each
// profile, in the order they were registered.
TEST_F(LocalMonitor, NewFileReachesEachProfileOnceInRegistrationOrder) {
  if (testing::UnderWine()) GTEST_SKIP() << testing::kWineReportsChangesLate;
  auto first = watch("first");
  auto second = watch("second");

  fs::create_directory(dir_.Join("sub"));
  WriteFile(dir_.Join("sub/deeper.txt"), "in a folder no profile registered");
  WriteFile(dir_.Join("a.txt"), "hello");
  ASSERT_TRUE(recorder->WaitForCalls(dir_.Join("a.txt"), 2));
  // Two calls have arrived by now; waiting on would bring a surplus third to light before the
  // exact count.
  waitQuiet();
  EXPECT_TRUE(recorder->CallsFor(dir_.Join("sub/deeper.txt")).empty());
  std::vector<Call> calls = recorder->CallsFor(dir_.Join("a.txt"));
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].profile, "first");
  EXPECT_EQ(calls[1].profile, "second");
  for (const Call& c : calls) {
    EXPECT_TRUE(c.exists);
    EXPECT_FALSE(c.deleted);
    EXPECT_EQ(c.size, 5);
  }

  // Stopping one profile leaves the folder watched for the other.
  ASSERT_THAT(File::New(dir_.path().string())->StopMonitor(first), IsOk());
  WriteFile(dir_.Join("b.txt"), "b");
  ASSERT_TRUE(recorder->WaitForCalls(dir_.Join("b.txt"), 1));
  waitQuiet();
  calls = recorder->CallsFor(dir_.Join("b.txt"));
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].profile, "second");
}

TEST_F(LocalMonitor, RenameGivesTheOldPathDeletedAndTheNewPathAsNew) {
  // Already there when the watch starts, so it is reported once for that. The test waits for this
  // call and clears it, which leaves only those of the rename.
  writeOldFile(dir_.Join("old.txt"), "content");
  watch("p");
  ASSERT_TRUE(recorder->WaitForCalls(dir_.Join("old.txt"), 1));
  waitQuiet();
  recorder->Clear();

  fs::rename(dir_.Join("old.txt"), dir_.Join("new.txt"));
  ASSERT_TRUE(recorder->WaitForCalls(dir_.Join("old.txt"), 1));
  ASSERT_TRUE(recorder->WaitForCalls(dir_.Join("new.txt"), 1));
  waitQuiet();
  std::vector<Call> gone = recorder->CallsFor(dir_.Join("old.txt"));
  std::vector<Call> came = recorder->CallsFor(dir_.Join("new.txt"));
  // One rename has to give exactly two calls: the old path as deleted, and the new one as an
  // ordinary existing file with the 7 bytes of "content".
  ASSERT_EQ(gone.size(), 1u);
  EXPECT_TRUE(gone[0].deleted);
  EXPECT_FALSE(gone[0].exists);
  ASSERT_EQ(came.size(), 1u);
  EXPECT_FALSE(came[0].deleted);
  EXPECT_TRUE(came[0].exists);
  EXPECT_EQ(came[0].size, 7);
}

TEST_F(LocalMonitor, TheProgramsOwnDiskOperationsAreNotReported) {
  writeOldFile(dir_.Join("replaced.txt"), "old");
  writeOldFile(dir_.Join("removed.txt"), "old");
  writeOldFile(dir_.Join("moved.txt"), "old");
  fs::create_directories(dir_.Join("tree/sub"));
  watch("p");
  waitQuiet();
  recorder->Clear();

  class Text : public base::Reader {
   public:
    explicit Text(std::string t) : text_(std::move(t)) {}
    Result<std::size_t> Read(char* buffer, std::size_t n) override {
      std::size_t count = std::min(n, text_.size() - offset_);
      text_.copy(buffer, count, offset_);
      offset_ += count;
      return count;
    }
    Status Close() override { return Status(); }

   private:
    std::string text_;
    std::size_t offset_ = 0;
  };
  // Two hours back, so the written files count as settled at once and a wrong report would not be
  // put off by the settling period.
  base::Time t = base::Now() - std::chrono::hours(2);
  ASSERT_THAT(File::New(dir_.Join("written.txt"))->Write(std::make_unique<Text>("new"), 3, t),
              IsOk());
  ASSERT_THAT(File::New(dir_.Join("replaced.txt"))->Write(std::make_unique<Text>("newer"), 5, t),
              IsOk());
  ASSERT_THAT(File::New(dir_.Join("removed.txt"))->Delete(), IsOk());
  ASSERT_THAT(File::New(dir_.Join("tree"))->Delete(), IsOk());
  ASSERT_THAT(File::New(dir_.Join("made"))->CreateDir(), IsOk());
  ASSERT_THAT(File::New(dir_.Join("moved.txt"))->Rename(), IsOk());
  waitQuiet();

  // Only the copy moved aside comes back, as a new file under its new name.
  std::vector<Call> calls = recorder->All();
  // Moving aside is the exception among the six operations: the copy has a name not seen before
  // and has to be picked up as a new file, while the disappearance of moved.txt stays unreported
  // like the rest.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_THAT(calls[0].path, ::testing::StartsWith(dir_.Join("moved")));
  EXPECT_NE(calls[0].path, dir_.Join("moved.txt"));
  EXPECT_TRUE(calls[0].exists);

  // The user's own change of a path the program wrote is reported as usual.
  recorder->Clear();
  // Ignoring the program's own write must end with that write; if it stuck to the path, this edit
  // would be lost.
  WriteFile(dir_.Join("written.txt"), "the user's edit");
  ASSERT_TRUE(recorder->WaitForCalls(dir_.Join("written.txt"), 1));
}

TEST_F(LocalMonitor, AWriteThatOverlapsAnotherOfThePathStaysUnreportedAfterTheFirstEnds) {
  writeOldFile(dir_.Join("shared.txt"), "old");
  watch("p");
  waitQuiet();
  recorder->Clear();

  // Two profiles sharing the folder write one file: the first write is held in the middle of
  // its content while the second is carried out whole.
  auto held = std::make_unique<testing::HeldReader>('h');
  testing::HeldReader* first = held.get();
  const base::Time t = base::Now() - std::chrono::hours(2);
  Status firstWritten;
  // The held write does not return until its reader is released, so it needs a thread of its own.
  std::thread writer(
      [&] { firstWritten = File::New(dir_.Join("shared.txt"))->Write(std::move(held), 1, t); });
  ASSERT_TRUE(first->WaitReading(kDeadline));
  EXPECT_THAT(
      File::New(dir_.Join("shared.txt"))->Write(std::make_unique<testing::StringReader>("s"), 1, t),
      IsOk());
  // The second write's events are read while the first is still under way. If the end of either
  // write lifted the suppression for the path, what the first one does after its release would be
  // reported as a user's change.
  waitEventsRead();
  first->Release();
  writer.join();
  EXPECT_THAT(firstWritten, IsOk());
  waitQuiet();
  EXPECT_THAT(recorder->CallsFor(dir_.Join("shared.txt")), IsEmpty());
  // The first write began earlier but finishes last, so its content is what remains.
  EXPECT_EQ(testing::ReadFile(dir_.Join("shared.txt")), "h");
}

TEST_F(LocalMonitor, StartMonitorRemovesLeftOverTemporaryFilesAndNeverReportsOne) {
  // Left behind by downloads that a killed process never finished.
  const std::string stale = dir_.Join(NewTemporaryName());
  fs::create_directory(dir_.Join("sub"));
  // Lies one level down: starting the watch of the top folder must not touch it, and only the
  // start for "sub" below removes it.
  const std::string staleBelow = dir_.Join("sub/" + NewTemporaryName());
  WriteFile(stale, "half");
  WriteFile(staleBelow, "half");
  writeOldFile(dir_.Join("kept.txt"), "kept");

  auto profile = watch("p");
  ASSERT_TRUE(recorder->WaitForCalls(dir_.Join("kept.txt"), 1));
  waitQuiet();
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_TRUE(fs::exists(staleBelow)) << "a folder's own watch removes what lies in it";
  ASSERT_THAT(File::New(dir_.Join("sub"))->StartMonitor(profile), IsOk());
  EXPECT_FALSE(fs::exists(staleBelow));

  // A download under way while the folder is watched.
  WriteFile(dir_.Join(NewTemporaryName()), "in the making");
  waitQuiet();
  // The recorder has not been cleared since the test began, so this covers the two left-over files
  // as well as the one written under watch.
  for (const Call& call : recorder->All()) {
    EXPECT_FALSE(IsTemporaryName(fs::path(call.path).filename().string())) << call.path;
  }
}

TEST_F(LocalMonitor, ABurstSettlesOncePerPath) {
  // A settling period far longer than the writes of one path take, and than the notifier may
  // lag behind them: on a loaded machine (under Wine above all, whose notices come late) the
  // short one ran out between two writes of a path or before their notices were read, and each
  // late notice was a further handing-over of the file.
  testing::ScopedPeriods slowSettle({.settle = 3s});
  watch("p");
  std::vector<std::string> paths;
  for (int i = 0; i < 20; ++i) paths.push_back(dir_.Join("burst" + std::to_string(i)));
  for (const std::string& path : paths) {
    for (int size = 1; size <= 5; ++size) WriteFile(path, std::string(size, 'x'));
  }
  for (const std::string& path : paths) ASSERT_TRUE(recorder->WaitForCalls(path, 1)) << path;
  waitQuiet();
  for (const std::string& path : paths) {
    std::vector<Call> calls = recorder->CallsFor(path);
    ASSERT_EQ(calls.size(), 1u) << path;
    EXPECT_EQ(calls[0].size, 5) << path;
  }
}

TEST_F(LocalMonitor, AFileStillGrowingIsHandedOverOnlyOnceItStops) {
  // The program's own settling period, far longer than a writer that lets the monitor read each
  // step's events before the next step takes, even on a slow machine.
  util::SetPeriods({.settle = 3s});
  watch("p");
  std::string path = dir_.Join("growing.bin");
  for (int i = 1; i <= 8; ++i) {
    WriteFile(path, std::string(i, 'x'));
    // Each step is read on its own, so the monitor really sees eight separate changes, and each
    // has to put the handover off again.
    waitEventsRead();
  }
  ASSERT_TRUE(recorder->WaitForCalls(path, 1));
  waitQuiet();
  // Restored only after the file has been handed over, because the long period has to hold for the
  // whole wait.
  util::SetPeriods({.settle = kSettle});
  std::vector<Call> calls = recorder->CallsFor(path);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].size, 8);
}

TEST_F(LocalMonitor, AChangeDuringHandlingIsHandledOnceMoreAfterwards) {
  watch("p");
  std::string path = dir_.Join("busy.txt");
  // Set before the file is written, so its very first call is caught.
  recorder->Hold(path);
  WriteFile(path, "1");
  ASSERT_TRUE(recorder->WaitUntilHeld());
  WriteFile(path, "12");
  WriteFile(path, "123");
  // Both changes are read while the first one is still with the handler.
  waitEventsRead();
  // Up to here the handler has been holding the call that saw 1 byte. The two changes made
  // meanwhile become a single further call, which sees the final 3 bytes; the size of 2 is never
  // reported.
  recorder->Release();
  ASSERT_TRUE(recorder->WaitForCalls(path, 2));
  waitQuiet();
  std::vector<Call> calls = recorder->CallsFor(path);
  ASSERT_EQ(calls.size(), 2u) << "repeats coalesce into one more handling";
  EXPECT_EQ(calls[0].size, 1);
  EXPECT_EQ(calls[1].size, 3);
}

TEST_F(LocalMonitor, StopMonitorOfATreeUnregistersDeepestFirst) {
  fs::create_directories(dir_.Join("a/b"));
  fs::create_directories(dir_.Join("c"));
  auto p = watch("p");
  for (const char* folder : {"a", "a/b", "c"}) {
    ASSERT_THAT(File::New(dir_.Join(folder))->StartMonitor(p), IsOk());
  }
  waitQuiet();
  // Forgets unwatches from the setup, so the list below holds only what StopMonitor causes.
  notifier->TakeUnwatched();

  ASSERT_THAT(File::New(dir_.path().string())->StopMonitor(p), IsOk());
  std::vector<std::string> order;
  for (const auto& [folder, existed] : notifier->TakeUnwatched()) order.push_back(folder);
  // One StopMonitor on the top folder also takes down the three registered below it. A child must
  // come before its parent and the top folder last; where "c" falls among the others is left open.
  ASSERT_EQ(order.size(), 4u);
  EXPECT_EQ(order.back(), dir_.path().string());
  // Gives the position of a folder in the list. Vector iterators can be compared, so a smaller one
  // means unwatched earlier.
  auto at = [&](const std::string& f) { return std::find(order.begin(), order.end(), f); };
  EXPECT_LT(at(dir_.Join("a/b")), at(dir_.Join("a")));
  EXPECT_NE(at(dir_.Join("c")), order.end());
  for (const char* folder : {"", "a", "a/b", "c"}) {
    EXPECT_FALSE(watching().has(*p, *File::New(dir_.Join(folder)))) << folder;
  }
}

TEST_F(LocalMonitor, DeleteOfAWatchedTreeUnregistersItBeforeRemovingIt) {
  fs::create_directories(dir_.Join("tree/sub"));
  WriteFile(dir_.Join("tree/sub/f.txt"), "f");
  auto p = watch("p");
  // Made without watch(), so TearDown does not stop it: Delete has to unregister the folders for
  // this profile as well.
  auto other = profileFor(dir_.path().string(), "other");
  for (const char* folder : {"tree", "tree/sub"}) {
    ASSERT_THAT(File::New(dir_.Join(folder))->StartMonitor(p), IsOk());
    ASSERT_THAT(File::New(dir_.Join(folder))->StartMonitor(other), IsOk());
  }
  waitQuiet();
  recorder->Clear();
  notifier->TakeUnwatched();

  ASSERT_THAT(File::New(dir_.Join("tree"))->Delete(), IsOk());
  EXPECT_FALSE(fs::exists(dir_.Join("tree")));
  // Each folder is unwatched once although two profiles had it registered, the deeper one first.
  // The true in each pair says that the folder was still on disk at that moment.
  EXPECT_THAT(notifier->TakeUnwatched(), ElementsAre(std::pair(dir_.Join("tree/sub"), true),
                                                     std::pair(dir_.Join("tree"), true)));
  for (const char* folder : {"tree", "tree/sub"}) {
    EXPECT_FALSE(watching().has(*p, *File::New(dir_.Join(folder)))) << folder;
    EXPECT_FALSE(watching().has(*other, *File::New(dir_.Join(folder)))) << folder;
  }
  if (testing::UnderWine()) return;  // kWineReportsChangesLate: the removal may be seen later
  waitQuiet();
  EXPECT_TRUE(recorder->All().empty());
}

TEST_F(LocalMonitor, AWatchedFolderRemovedByTheUserIsReportedAndUnregistered) {
  if (testing::UnderWine()) GTEST_SKIP() << testing::kWineKeepsRemovedFolders;
  fs::create_directories(dir_.Join("sub"));
  auto p = watch("p");
  ASSERT_THAT(File::New(dir_.Join("sub"))->StartMonitor(p), IsOk());
  waitQuiet();
  recorder->Clear();

  fs::remove_all(dir_.Join("sub"));
  ASSERT_TRUE(recorder->WaitForCalls(dir_.Join("sub"), 1));
  waitQuiet();
  // The exact number of calls is left open, since both the folder's own watch and its parent's can
  // notice the removal. Whatever arrives must describe a deletion.
  for (const Call& c : recorder->CallsFor(dir_.Join("sub"))) {
    EXPECT_TRUE(c.deleted);
    EXPECT_FALSE(c.exists);
  }
  EXPECT_FALSE(watching().has(*p, *File::New(dir_.Join("sub"))));
  EXPECT_TRUE(watching().has(*p, *File::New(dir_.path().string())));
}

TEST_F(LocalMonitor, StartMonitorReportsTheEntriesOnceAndRefusesNonFolders) {
  writeOldFile(dir_.Join("existing.txt"), "x");
  fs::create_directory(dir_.Join("folder"));
  auto p = watch("p");
  ASSERT_TRUE(recorder->WaitForCalls(dir_.Join("existing.txt"), 1));
  ASSERT_TRUE(recorder->WaitForCalls(dir_.Join("folder"), 1));
  waitQuiet();
  // Entries found at the start are reported like changes, and folders count too: one file and one
  // folder make two calls.
  EXPECT_EQ(recorder->All().size(), 2u);

  recorder->Clear();
  EXPECT_THAT(File::New(dir_.path().string())->StartMonitor(p), IsOk());
  waitQuiet();
  EXPECT_TRUE(recorder->All().empty()) << "a second start for the same identity does nothing";

  // A file and a missing path get the same refusal.
  for (const std::string& path : {dir_.Join("existing.txt"), dir_.Join("missing")}) {
    SCOPED_TRACE(path);
    EXPECT_THAT(File::New(path)->StartMonitor(p),
                HasErrorText("Can't start monitoring a non-directory"));
  }
}

TEST_F(LocalMonitor, WatchLimitFailsStartMonitorAndIsLogged) {
  fs::create_directory(dir_.Join("sub"));
  // Built by hand because watch() expects the start to succeed.
  auto p = profileFor(dir_.path().string(), "p");
  notifier->SetWatchLimit(true);
  Status s = File::New(dir_.Join("sub"))->StartMonitor(p);
  // Switched off before the first check, since the notifier is shared and any later watch would
  // fail too.
  notifier->SetWatchLimit(false);

  EXPECT_THAT(s, StatusIs(platform::kWatchLimit));
  for (const char* part : kWatchLimitAdvice) EXPECT_THAT(s.text(), HasSubstr(part));
  // A failed start must leave no registration behind, or the folder would pass for watched without
  // being so.
  EXPECT_FALSE(watching().has(*p, *File::New(dir_.Join("sub"))));
  Result<std::vector<log::Entry>> entries = log::Get("local", 0);
  ASSERT_THAT(entries, IsOk());
  // Looks for one matching entry among others, because the log is shared by the tests of this
  // process.
  EXPECT_TRUE(std::any_of(entries->begin(), entries->end(),
                          [&](const log::Entry& e) { return e.Log == s.text(); }));
}

TEST_F(LocalMonitor, LostEventsAreLoggedAndTheWatchedFoldersReportedAgain) {
  watch("p");
  waitQuiet();
  // The event for this file is dropped, so the call awaited below can come only from looking
  // through the watched folders again after the overflow.
  notifier->LoseEventsOf([&] { WriteFile(dir_.Join("lost.txt"), "made while events were lost"); });
  ASSERT_TRUE(recorder->WaitForCalls(dir_.Join("lost.txt"), 1));
  Result<std::vector<log::Entry>> entries = log::Get("local", 0);
  ASSERT_THAT(entries, IsOk());
  EXPECT_TRUE(std::any_of(entries->begin(), entries->end(), [](const log::Entry& e) {
    return e.Log == "test overflow: events lost";
  }));
}

TEST(LocalMonitorStop, StopWatcherWithNothingRegisteredLeavesTheNotifierOpen) {
  // The precondition of the test: with a folder still registered, StopWatcher would be tried in a
  // different case.
  ASSERT_TRUE(watching().folders().empty());
  EXPECT_THAT(StopWatcher(), IsOk());
  auto passed = std::make_shared<std::atomic<bool>>(false);
  // A fence that is still accepted shows that the notifier is open. Other tests share it, and they
  // could not run once it was closed.
  EXPECT_TRUE(notifier->Fence([passed] { passed->store(true); }));
}

}  // namespace
}  // namespace brinmoor::local
