// The change poller over real folders of the stand-in server and the real store: what a pass
// reports and stores, watching by several profiles, the program's own changes, and pausing.
#include "remote/remote_poller.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "brinmoorclient/http_client.h"
#include "datastore/store.h"
#include "log/activity_log.h"
#include "remote/ignore_set.h"
#include "remote/watch_table.h"
#include "remote_fixture.h"
#include "support/eventually.h"
#include "support/fake_tree.h"
#include "support/fault_proxy.h"
#include "support/periods.h"
#include "support/status_matchers.h"
#include "syncer/profile.h"
#include "util/executor.h"
#include "util/job_group.h"
#include "util/timer.h"

namespace brinmoor::remote {
namespace {

using namespace std::chrono_literals;
using ::brinmoor::testing::Eventually;
using ::brinmoor::testing::IsOk;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::Field;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
using DevServer = ::brinmoor::testing::DevServerProcess;

// One handler call: "<profile name> <path below the test folder>", with " gone" for an entry
// reported removed.
class Reports {
 public:
  void Add(const syncer::Profile& profile, const syncer::Syncer& change) {
    std::lock_guard lock(mu_);
    lines_.push_back(profile.Name + " " + change.ID() + (change.Deleted() ? " gone" : ""));
    threads_.insert(std::this_thread::get_id());
    EXPECT_EQ(change.Exists(), !change.Deleted()) << change.ID();
  }
  // The lines about `prefix`, with the prefix cut off, taken out of the record.
  std::vector<std::string> Take(const std::string& prefix) {
    std::lock_guard lock(mu_);
    return takeLocked(prefix);
  }
  // Waits until `count` lines about `prefix` are there and takes them.
  std::vector<std::string> TakeWhen(const std::string& prefix, std::size_t count) {
    EXPECT_TRUE(WaitForCount(prefix, count));
    return Take(prefix);
  }
  std::size_t Count(const std::string& prefix) {
    std::lock_guard lock(mu_);
    return countLocked(prefix);
  }
  // Whether a handler call has run on the thread.
  bool CalledOn(std::thread::id thread) {
    std::lock_guard lock(mu_);
    return threads_.contains(thread);
  }
  ::testing::AssertionResult WaitForCount(const std::string& prefix, std::size_t count) {
    return Eventually([&] { return Count(prefix); }, ::testing::Ge(count));
  }

 private:
  std::size_t countLocked(const std::string& prefix) const {
    return std::count_if(lines_.begin(), lines_.end(), [&](const std::string& line) {
      return line.find(" " + prefix) != std::string::npos;
    });
  }
  std::vector<std::string> takeLocked(const std::string& prefix) {
    std::vector<std::string> taken;
    std::vector<std::string> kept;
    const std::string marker = " " + prefix;
    for (std::string& line : lines_) {
      std::size_t at = line.find(marker);
      if (at == std::string::npos) {
        kept.push_back(std::move(line));
        continue;
      }
      taken.push_back(line.substr(0, at) + " " + line.substr(at + marker.size()));
    }
    lines_ = std::move(kept);
    return taken;
  }

  std::mutex mu_;
  std::vector<std::string> lines_;     // Guarded by mu_.
  std::set<std::thread::id> threads_;  // Guarded by mu_.
};

Reports& reports() {
  static Reports* instance = new Reports();
  return *instance;
}

syncer::ChangeHandler recorder() {
  return [](const std::shared_ptr<syncer::Profile>& p, const std::shared_ptr<syncer::Syncer>& s) {
    reports().Add(*p, *s);
  };
}

// Passes are driven by the tests (PassNow runs one in the test's thread); the timer is
// set far off unless a test is about the timer.
constexpr auto kFarOff = std::chrono::hours(1);

class PollerTest : public RemoteTest {
 protected:
  void SetUp() override { ASSERT_THAT(StartWatcher(recorder(), kFarOff), IsOk()); }

  void TearDown() override {
    for (const auto& p : profiles_) (void)stopMonitor(*Entry(), p.get());
    (void)stopMonitor(*Entry(), nullptr);
    ignore().remove(Id("/c.txt"));
  }

  // A profile named `name` whose remote root is the test folder.
  std::shared_ptr<syncer::Profile> MakeProfile(const std::string& name) {
    auto p = std::make_shared<syncer::Profile>();
    p->Name = name;
    p->Local = testing::FakeTree::Make("local", "/local/" + folder_ + "/" + name)->Entry("");
    p->Remote = Entry();
    profiles_.push_back(p);
    return p;
  }

  // Runs one pass now and takes its reports about the test folder.
  std::vector<std::string> Pass() {
    PassNow();
    return reports().Take(Id());
  }

  std::vector<std::shared_ptr<syncer::Profile>> profiles_;
};

TEST_F(PollerTest, FirstWatchReportsEverythingThenEachPassOnlyWhatChanged) {
  PutFile("/a.txt", "a", At(0));
  PutFile("/b.txt", "b", At(0));
  PutDir("/sub");
  std::shared_ptr<syncer::Profile> p = MakeProfile("p");
  ASSERT_THAT(Entry()->StartMonitor(p), IsOk());
  EXPECT_THAT(reports().TakeWhen(Id(), 3), UnorderedElementsAre("p /a.txt", "p /b.txt", "p /sub"));

  EXPECT_THAT(Pass(), ElementsAre("p /sub")) << "only a folder is reported at every pass";

  PutFile("/b.txt", "b changed", At(7));
  EXPECT_THAT(Pass(), ElementsAre("p /b.txt", "p /sub"));
  EXPECT_THAT(Pass(), ElementsAre("p /sub"));

  std::filesystem::remove(Disk("/a.txt"));
  EXPECT_THAT(Pass(), ElementsAre("p /a.txt gone", "p /sub"));
  EXPECT_THAT(Pass(), ElementsAre("p /sub"));

  PutFile("/new.txt", "n", At(9));
  EXPECT_THAT(Pass(), ElementsAre("p /sub", "p /new.txt")) << "new entries come last";
}

TEST_F(PollerTest, AnUnchangedFolderIsComparedWithWhatItsRecordHoldsNow) {
  PutFile("/a.txt", "a", At(0));
  PutDir("/sub");
  std::shared_ptr<syncer::Profile> p = MakeProfile("p");
  ASSERT_THAT(Entry()->StartMonitor(p), IsOk());
  EXPECT_THAT(reports().TakeWhen(Id(), 2), UnorderedElementsAre("p /a.txt", "p /sub"));
  EXPECT_THAT(Pass(), ElementsAre("p /sub"));

  // A record that no longer holds what was stored last (here: nothing) is read, not trusted.
  ASSERT_THAT(datastore::Put(datastore::kRemote, Id(), "[]"), IsOk());
  EXPECT_THAT(Pass(), ElementsAre("p /a.txt", "p /sub"));
  EXPECT_THAT(Pass(), ElementsAre("p /sub"));

  // Nor is a record that is gone.
  ASSERT_THAT(datastore::Delete(datastore::kRemote, Id()), IsOk());
  EXPECT_THAT(Pass(), ElementsAre("p /a.txt", "p /sub"));
  EXPECT_THAT(Pass(), ElementsAre("p /sub"));
}

// A compare of a folder watched already lists it afresh and acts on what it finds. Should an
// entry it found go again before the next pass, that pass must still report it gone: compared with
// the listing from before the compare, which never held it, it would report nothing, and the
// copy the compare made on the other side would stay for good.
TEST_F(PollerTest, WhatACompareListedIsWhatTheNextPassComparesWith) {
  std::shared_ptr<syncer::Profile> p = MakeProfile("p");
  ASSERT_THAT(Entry()->StartMonitor(p), IsOk());
  EXPECT_THAT(Pass(), IsEmpty());

  PutFile("/new.txt", "n", At(9));
  PutDir("/new");
  Result<std::vector<std::shared_ptr<syncer::Syncer>>> listed = Entry()->ListToCompare();
  ASSERT_THAT(listed.status(), IsOk());
  EXPECT_EQ(listed->size(), 2u);

  std::filesystem::remove(Disk("/new.txt"));
  std::filesystem::remove(Disk("/new"));
  EXPECT_THAT(Pass(), UnorderedElementsAre("p /new.txt gone", "p /new gone"));
}

TEST_F(PollerTest, StartingTwiceForOneProfileDoesNothingTheSecondTime) {
  PutFile("/a.txt", "a", At(0));
  std::shared_ptr<syncer::Profile> p = MakeProfile("p");
  ASSERT_THAT(Entry()->StartMonitor(p), IsOk());
  EXPECT_THAT(reports().TakeWhen(Id(), 1), ElementsAre("p /a.txt"));

  PutFile("/later.txt", "l", At(1));
  ASSERT_THAT(Entry()->StartMonitor(p), IsOk());
  // Had the second start compared the folder, it would have taken the new file away from the
  // pass.
  EXPECT_THAT(Pass(), ElementsAre("p /later.txt"));
}

TEST_F(PollerTest, TwoProfilesEachGetEveryChangeInTheOrderTheyWereAdded) {
  PutFile("/a.txt", "a", At(0));
  std::shared_ptr<syncer::Profile> first = MakeProfile("first");
  std::shared_ptr<syncer::Profile> second = MakeProfile("second");
  ASSERT_THAT(Entry()->StartMonitor(first), IsOk());
  EXPECT_THAT(reports().TakeWhen(Id(), 1), ElementsAre("first /a.txt"));
  PutFile("/b.txt", "b", At(1));
  // The second start reports the folder's changes to the second profile only, and stores them.
  ASSERT_THAT(Entry()->StartMonitor(second), IsOk());
  EXPECT_THAT(reports().TakeWhen(Id(), 1), ElementsAre("second /b.txt"));
  EXPECT_THAT(Pass(), IsEmpty());

  PutFile("/a.txt", "a changed", At(5));
  EXPECT_THAT(Pass(), ElementsAre("first /a.txt", "second /a.txt"));

  // Stopping one leaves the other watching, and the listing it still needs: nothing is new.
  ASSERT_THAT(Entry()->StopMonitor(first), IsOk());
  EXPECT_THAT(watching().profiles(Id()), ElementsAre(second));
  EXPECT_THAT(Pass(), IsEmpty());
  PutFile("/b.txt", "b changed", At(6));
  EXPECT_THAT(Pass(), ElementsAre("second /b.txt"));
}

TEST_F(PollerTest, EntriesInTheIgnoreSetAreNotReportedButAreStored) {
  PutFile("/a.txt", "a", At(0));
  std::shared_ptr<syncer::Profile> p = MakeProfile("p");
  ASSERT_THAT(Entry()->StartMonitor(p), IsOk());
  reports().TakeWhen(Id(), 1);

  // As while a Write of the program uploads c.txt and deletes a.txt.
  ignore().add(Id("/c.txt"));
  ignore().add(Id("/a.txt"));
  PutFile("/c.txt", "c", At(1));
  std::filesystem::remove(Disk("/a.txt"));
  EXPECT_THAT(Pass(), IsEmpty());
  ignore().remove(Id("/c.txt"));
  ignore().remove(Id("/a.txt"));
  EXPECT_THAT(Pass(), IsEmpty()) << "the program's own changes are in the listing already";
}

TEST_F(PollerTest, AnEntryStaysIgnoredUntilTheLastOfItsOverlappingOperationsEnds) {
  PutFile("/a.txt", "a", At(0));
  std::shared_ptr<syncer::Profile> p = MakeProfile("p");
  ASSERT_THAT(Entry()->StartMonitor(p), IsOk());
  reports().TakeWhen(Id(), 1);

  // Two profiles that share the server folder write c.txt at the same time; the first to end
  // must not let the pass take the second one's upload for someone else's change.
  {
    IgnoreWhile first(Id("/c.txt"));
    {
      IgnoreWhile second(Id("/c.txt"));
      PutFile("/c.txt", "c", At(1));
    }
    EXPECT_THAT(Pass(), IsEmpty());
    PutFile("/c.txt", "c again", At(2));
    EXPECT_THAT(Pass(), IsEmpty());
  }
  EXPECT_FALSE(ignore().has(Id("/c.txt")));
  PutFile("/c.txt", "someone else's", At(3));
  EXPECT_THAT(Pass(), ElementsAre("p /c.txt"));
}

TEST_F(PollerTest, AFileWhoseUploadFailedAfterItsDeleteIsNotReportedAsRemoved) {
  PutFile("/a.txt", "old", At(0));
  std::shared_ptr<syncer::Profile> p = MakeProfile("p");
  ASSERT_THAT(Entry()->StartMonitor(p), IsOk());
  reports().TakeWhen(Id(), 1);

  ASSERT_TRUE(Server().InjectFault("POST", Path(), 1, DevServer::FaultAction::kStatus, 500));
  EXPECT_FALSE(Entry("/a.txt")->Write(std::make_unique<TextReader>("new"), 3, At(9)).ok());
  ASSERT_FALSE(std::filesystem::exists(Disk("/a.txt")));
  // Reporting it gone would delete the local file, the only copy left.
  EXPECT_THAT(Pass(), IsEmpty());

  ASSERT_THAT(Entry("/a.txt")->Write(std::make_unique<TextReader>("new"), 3, At(9)), IsOk());
  EXPECT_THAT(Pass(), ElementsAre("p /a.txt"));
  // Once the copy is back, a real removal is reported again.
  std::filesystem::remove(Disk("/a.txt"));
  EXPECT_THAT(Pass(), ElementsAre("p /a.txt gone"));
}

TEST_F(PollerTest, AFileMovedAsideIsNotReportedAsRemoved) {
  PutFile("/a.txt", "older", At(0));
  std::shared_ptr<syncer::Profile> p = MakeProfile("p");
  ASSERT_THAT(Entry()->StartMonitor(p), IsOk());
  reports().TakeWhen(Id(), 1);

  ASSERT_THAT(Entry("/a.txt")->Rename(), IsOk());
  // The moved copy is new; the freed name waits for the newer version, which a report of its
  // removal would delete on the other side.
  std::vector<std::string> moved = Pass();
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_THAT(moved[0], ::testing::StartsWith("p /a"));
  EXPECT_THAT(moved[0], ::testing::Not(::testing::EndsWith("gone")));
}

TEST_F(PollerTest, AGoneSubfolderIsReportedAndUnwatchedWithItsListing) {
  PutDir("/sub/deeper");
  std::shared_ptr<syncer::Profile> p = MakeProfile("p");
  ASSERT_THAT(Entry()->StartMonitor(p), IsOk());
  reports().TakeWhen(Id(), 1);
  ASSERT_THAT(Entry("/sub")->StartMonitor(p), IsOk());
  ASSERT_THAT(Entry("/sub/deeper")->StartMonitor(p), IsOk());
  reports().TakeWhen(Id(), 1);
  ASSERT_THAT(datastore::Get(datastore::kRemote, Id("/sub")), IsOk());

  std::filesystem::remove_all(Disk("/sub"));
  EXPECT_THAT(Pass(), ElementsAre("p /sub gone"));
  EXPECT_THAT(watching().profiles(Id("/sub")), IsEmpty());
  EXPECT_THAT(watching().profiles(Id("/sub/deeper")), IsEmpty());
  EXPECT_THAT(datastore::Get(datastore::kRemote, Id("/sub")),
              testing::StatusIs(datastore::kNotFound));
}

TEST_F(PollerTest, DeletingAWatchedFolderUnwatchesItForEveryProfile) {
  PutDir("/sub/deeper");
  std::shared_ptr<syncer::Profile> first = MakeProfile("first");
  std::shared_ptr<syncer::Profile> second = MakeProfile("second");
  for (const auto& p : {first, second}) {
    ASSERT_THAT(Entry("/sub")->StartMonitor(p), IsOk());
    ASSERT_THAT(Entry("/sub/deeper")->StartMonitor(p), IsOk());
  }
  reports().TakeWhen(Id(), 2);
  ASSERT_THAT(Entry("/sub")->Delete(), IsOk());
  EXPECT_FALSE(std::filesystem::exists(Disk("/sub")));
  EXPECT_THAT(watching().profiles(Id("/sub")), IsEmpty());
  EXPECT_THAT(watching().profiles(Id("/sub/deeper")), IsEmpty());
}

// The activity log's texts, newest first. Entries of one type written in the same second
// replace each other, so each check looks right after the one failure it is about.
std::vector<std::string> remoteLog() {
  Result<std::vector<log::Entry>> logged = log::Get("remote", 0);
  EXPECT_THAT(logged, IsOk());
  std::vector<std::string> texts;
  if (logged) {
    for (const log::Entry& e : *logged) texts.push_back(e.Log);
  }
  return texts;
}

// A server address where nothing answers: a loopback port that was free a moment ago.
std::string unreachableServer() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
  ::close(fd);
  return "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
}

TEST_F(PollerTest, AWatchedFolderThatAFileTookThePlaceOfReportsNothingOfItsOwn) {
  PutDir("/sub");
  std::shared_ptr<syncer::Profile> p = MakeProfile("p");
  ASSERT_THAT(Entry()->StartMonitor(p), IsOk());
  reports().TakeWhen(Id(), 1);
  ASSERT_THAT(Entry("/sub")->StartMonitor(p), IsOk());

  std::filesystem::remove_all(Disk("/sub"));
  PutFile("/sub", "a file now", At(5));
  // The folder's own listing is refused; its parent reports the file.
  EXPECT_THAT(Pass(), ElementsAre("p /sub"));
  EXPECT_THAT(remoteLog(), ::testing::Not(Contains(::testing::HasSubstr(Id("/sub")))));
}

TEST_F(PollerTest, FailuresOfOneFolderAreLoggedAndTheOthersArePolled) {
  PutDir("/damaged");
  PutDir("/sub");
  std::shared_ptr<syncer::Profile> p = MakeProfile("p");
  ASSERT_THAT(Entry()->StartMonitor(p), IsOk());
  ASSERT_THAT(Entry("/damaged")->StartMonitor(p), IsOk());
  reports().TakeWhen(Id(), 2);

  ASSERT_THAT(datastore::Put(datastore::kRemote, Id("/damaged"), "{\"not\":\"a list\"}"), IsOk());
  EXPECT_THAT(Pass(), ElementsAre("p /damaged", "p /sub"));
  EXPECT_THAT(remoteLog(),
              Contains(::testing::StartsWith("Error getting differences for " + Id("/damaged") +
                                             ": Error reading remote DS file list for " +
                                             Id("/damaged") + ": Error: ")));

  // The damaged listing is let go, so it leaves no more entries; its folder reports anew.
  ASSERT_THAT(datastore::Delete(datastore::kRemote, Id("/damaged")), IsOk());
  EXPECT_THAT(Pass(), ElementsAre("p /damaged", "p /sub"));

  // A folder of another profile, on a server that does not answer.
  Result<std::shared_ptr<brinmoorclient::Client>> away = brinmoorclient::NewFromClient(
      std::make_shared<brinmoorclient::HttpClient>(), unreachableServer(), "u", "p");
  ASSERT_THAT(away, IsOk());
  auto elsewhere = std::make_shared<syncer::Profile>();
  elsewhere->Name = "elsewhere";
  elsewhere->Local = testing::FakeTree::Make("local", "/elsewhere")->Entry("");
  elsewhere->Remote =
      File::FromStored(*away, "docs", "http://away/v1/file/docs", "/v1/file/docs", base::Time{});
  watching().add(elsewhere, "http://away/v1/file/docs", "/v1/file/docs");
  EXPECT_THAT(Pass(), ElementsAre("p /damaged", "p /sub")) << "the other folders are polled";
  watching().remove(nullptr, "http://away/v1/file/docs");
  EXPECT_THAT(remoteLog(),
              Contains(::testing::StartsWith(
                  "Error getting watch list: Error building remote dir watch list: ")));
}

TEST_F(PollerTest, HandlersWaitingOnTheirReconciliationsNeverHoldUpTheSharedExecutor) {
  // Every reported change waits, as a reconciliation does behind a transfer held by a stalled
  // server; more of them than the shared executor has threads.
  const std::size_t waiting = util::Executor::Shared().threadCount() + 4;
  std::mutex mu;
  std::condition_variable changed;
  std::size_t arrived = 0;  // Guarded by mu.
  std::size_t over = 0;     // Guarded by mu: calls past their wait, touching nothing else after.
  bool released = false;    // Guarded by mu.
  ASSERT_THAT(
      StartWatcher(
          [&](const std::shared_ptr<syncer::Profile>&, const std::shared_ptr<syncer::Syncer>&) {
            std::unique_lock lock(mu);
            ++arrived;
            changed.wait(lock, [&] { return released; });
            ++over;
          },
          kFarOff),
      IsOk());
  std::shared_ptr<syncer::Profile> p = MakeProfile("p");
  for (std::size_t i = 0; i < waiting; ++i) {
    const std::string folder = "/d" + std::to_string(i);
    PutDir(folder);
    PutFile(folder + "/f.txt", "f", At(0));
    ASSERT_THAT(Entry(folder)->StartMonitor(p), IsOk());
  }
  // As many as the profile may hold threads of the pool to wait on; the others wait for one.
  const std::size_t busy = std::min(waiting, util::BoundedByKey::Reconciles().perKey());
  EXPECT_TRUE(Eventually(
      [&] {
        std::lock_guard lock(mu);
        return arrived;
      },
      ::testing::Ge(busy)));

  // The timers (settling, the retry delay, halt) still get their callbacks run.
  auto fired = std::make_shared<std::atomic<bool>>(false);
  util::Timers::Shared().After(0ms, [fired] { fired->store(true); });
  EXPECT_TRUE(Eventually([&] { return fired->load(); }))
      << "a timer's callback waited for the handlers";

  {
    std::lock_guard lock(mu);
    released = true;
    changed.notify_all();
  }
  // The handler lives in this test: every call must be over before it ends, including those
  // that were already waiting and have yet to wake.
  EXPECT_TRUE(Eventually([&] {
    std::lock_guard lock(mu);
    return arrived == waiting && over == waiting;
  }));
  ASSERT_THAT(StartWatcher(recorder(), kFarOff), IsOk());
}

TEST_F(PollerTest, PausingStopsTheTimedPassesAndResumingAsksThePollersThreadForOneAtOnce) {
  PutDir("/sub");
  std::shared_ptr<syncer::Profile> p = MakeProfile("p");
  ASSERT_THAT(Entry()->StartMonitor(p), IsOk());
  reports().TakeWhen(Id(), 1);
  ASSERT_THAT(StartWatcher(recorder(), 20ms), IsOk());
  // Every pass reports the subfolder once, so the reports count the passes.
  ASSERT_TRUE(reports().WaitForCount(Id(), 3)) << "timed passes follow one another";

  PauseWatcher();
  const std::size_t paused = reports().Count(Id());
  // Ten intervals go by on the timers that the poller's own timer would use. Then a pass of the
  // test's own, which comes after any pass under way, is the only one since the pause besides
  // a pass that was under way when the pause came.
  auto tenIntervals = std::make_shared<std::atomic<bool>>(false);
  util::Timers::Shared().After(200ms, [tenIntervals] { tenIntervals->store(true); });
  ASSERT_TRUE(Eventually([&] { return tenIntervals->load(); }));
  PassNow();
  EXPECT_LE(reports().Count(Id()), paused + 2) << "a timed pass came after the pause";

  reports().Take(Id());
  // The retry task resumes the poller; a handler run on its thread could queue a failure on the
  // very task that must take it.
  std::thread::id resumer;
  std::thread([&] {
    resumer = std::this_thread::get_id();
    ResumeWatcher();
  }).join();
  EXPECT_TRUE(reports().WaitForCount(Id(), 1)) << "resuming asks for a pass at once";
  EXPECT_FALSE(reports().CalledOn(resumer));
  EXPECT_TRUE(reports().WaitForCount(Id(), 3)) << "and the timer runs again";
  ASSERT_THAT(StartWatcher(recorder(), kFarOff), IsOk());
}

// A second profile on another server: the same stand-in reached through a proxy of its own
// address, watching a folder of its own.
class SlowNeighbour {
 public:
  SlowNeighbour() : proxy_(std::make_unique<testing::FaultProxy>(Server().port(), 1)) {
    EXPECT_EQ(proxy_->startError(), "");
    Result<std::shared_ptr<brinmoorclient::Client>> client =
        brinmoorclient::NewFromClient(std::make_shared<brinmoorclient::HttpClient>(),
                                      proxy_->baseUrl(), Server().user(), Server().password());
    EXPECT_THAT(client, IsOk());
    if (!client) return;
    Result<std::shared_ptr<File>> root = File::New(*client, folder_.Path());
    EXPECT_THAT(root, IsOk());
    if (!root) return;
    root_ = *root;
    profile_ = std::make_shared<syncer::Profile>();
    profile_->Name = "slow";
    profile_->Local = testing::FakeTree::Make("local", "/local/" + folder_.folder_)->Entry("");
    profile_->Remote = root_;
    EXPECT_THAT(root_->StartMonitor(profile_), IsOk());
  }

  // The slow run ends with its connection; nothing is left for the next tests.
  ~SlowNeighbour() {
    proxy_.reset();
    if (root_) (void)stopMonitor(*root_, nullptr);
  }

  testing::FaultProxy& proxy() { return *proxy_; }
  RemoteFolder& folder() { return folder_; }
  // The identifier of `relative` as this profile's server names it.
  std::string Id(const std::string& relative) const {
    return proxy_->baseUrl() + folder_.Path(relative);
  }

 private:
  RemoteFolder folder_;
  std::unique_ptr<testing::FaultProxy> proxy_;
  std::shared_ptr<File> root_;
  std::shared_ptr<syncer::Profile> profile_;
};

TEST_F(PollerTest, AServerThatDripsItsAnswersHoldsUpOnlyItsOwnFolders) {
  {
    SlowNeighbour slow;
    std::shared_ptr<syncer::Profile> healthy = MakeProfile("healthy");
    ASSERT_THAT(Entry()->StartMonitor(healthy), IsOk());
    ASSERT_THAT(StartWatcher(recorder(), 50ms), IsOk());
    // A few bytes a second: never still long enough for the stall limit to end the request,
    // so a listing through the proxy takes minutes.
    const std::uint64_t sent = slow.proxy().stats().bytesUp;
    slow.proxy().Throttle(std::chrono::minutes(10), 4);
    // Once the slow server's listing is under way, the healthy server keeps its pace.
    ASSERT_TRUE(testing::Eventually([&] { return slow.proxy().stats().bytesUp > sent; }));
    reports().Take(Id());
    PutFile("/new.txt", "n", At(0));
    EXPECT_TRUE(reports().WaitForCount(Id("/new.txt"), 1))
        << "the healthy server's new file waited for the dripping one";
  }
  ASSERT_THAT(StartWatcher(recorder(), kFarOff), IsOk());
}

TEST_F(PollerTest, AServerThatStallsIsGivenUpAtTheStallLimitAndPolledAgainOnceItAnswers) {
  {
    util::Periods periods = util::CurrentPeriods();
    periods.stall = 1s;
    testing::ScopedPeriods shortStall(periods);
    SlowNeighbour slow;
    ASSERT_THAT(StartWatcher(recorder(), 50ms), IsOk());
    slow.proxy().Stall(std::chrono::hours(1));
    EXPECT_TRUE(testing::Eventually([&] {
      for (const std::string& line : remoteLog()) {
        if (line.find("Operation too slow") != std::string::npos) return true;
      }
      return false;
    })) << "the stalled request was never given up";
    slow.proxy().Calm();
    slow.folder().PutFile("/after.txt", "a", RemoteFolder::At(0));
    EXPECT_TRUE(reports().WaitForCount(slow.Id("/after.txt"), 1))
        << "the server was not polled again once it answered";
  }
  ASSERT_THAT(StartWatcher(recorder(), kFarOff), IsOk());
}

}  // namespace
}  // namespace brinmoor::remote
