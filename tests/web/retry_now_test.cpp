// "Try again now" of the page, through its handler in process: a record in a real store and a
// started profile over in-memory trees, whose pair handler notes every pair and can hold it.
// The request ends the retry waits of its own profile, and compares the trees again only when a
// failure asked for a compare that has not come yet: a compare beside the hurried retries would
// act on their very files.
#include <gtest/gtest.h>
#include <httplib.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "app/retry.h"
#include "app/started_profiles.h"
#include "datastore/store.h"
#include "support/eventually.h"
#include "support/fake_tree.h"
#include "support/periods.h"
#include "support/status_matchers.h"
#include "support/temp_dir.h"
#include "syncer/activity.h"
#include "syncer/profile.h"
#include "web/handlers.h"

namespace brinmoor::web {
namespace {

using ::brinmoor::testing::Eventually;
using ::brinmoor::testing::FakeTree;
using ::brinmoor::testing::IsOk;
using Json = nlohmann::json;

// The local IDs of the pairs handed to the profile's pair handler; while closed, it keeps each
// of them on hand (counted as the profile's work) until it opens.
class PairGate {
 public:
  void Pass(const std::string& localID) {
    std::unique_lock lock(mu_);
    seen_.push_back(localID);
    opened_.wait(lock, [&] { return open_; });
  }
  void Set(bool open) {
    std::lock_guard lock(mu_);
    open_ = open;
    opened_.notify_all();
  }
  std::vector<std::string> Seen() const {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable opened_;
  bool open_ = true;               // Guarded by mu_.
  std::vector<std::string> seen_;  // Guarded by mu_.
};

struct Answer {
  int code = 0;
  Json body;
};

class RetryNowPost : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_THAT(datastore::Open(dir_.Join("sync.ds")), IsOk());
    profile_ = std::make_shared<syncer::Profile>();
    profile_->Name = "docs";
    profile_->Local = local_->Entry("");
    profile_->Remote = remote_->Entry("");
    profile_->OnPair = [gate = gate_](const std::shared_ptr<syncer::Profile>&,
                                      const std::shared_ptr<syncer::Syncer>& local,
                                      const std::shared_ptr<syncer::Syncer>&) {
      gate->Pass(local->ID());
    };
    id_ = profile_->ID();
    ASSERT_THAT(datastore::Put(datastore::kProfiles, id_,
                               Json{{"id", id_}, {"name", "docs"}, {"active", true}}.dump()),
                IsOk());
    Result<bool> started = app::StartedProfiles::Program().StartIfIdle(
        id_, app::StartedProfiles::Program().Moment(), nullptr, profile_);
    ASSERT_THAT(started, IsOk());
    ASSERT_TRUE(*started);
    // The first compare of the roots is over before a test asks for anything.
    ASSERT_TRUE(idle());
  }

  void TearDown() override {
    gate_->Set(true);
    app::StartedProfiles& table = app::StartedProfiles::Program();
    app::StartedProfiles::Change change = table.Begin({id_});
    for (const std::shared_ptr<syncer::Profile>& instance : change.earlier()) {
      app::StopInstance(instance);
    }
    (void)table.Finish(change, nullptr, nullptr);
    EXPECT_TRUE(idle());
    EXPECT_THAT(datastore::Close(), IsOk());
  }

  ::testing::AssertionResult idle() {
    return Eventually([&] { return !syncer::Activity::Program().View(id_).Busy(); });
  }

  static Answer post(const std::string& id) {
    httplib::Request r;
    r.method = "POST";
    r.body = Json{{"id", id}}.dump();
    httplib::Response w;
    profileRetryNowPost(r, w);
    return Answer{w.status, Json::parse(w.body, nullptr, false)};
  }

  // Long enough that no wait ends and no asked-for compare comes by itself during a test.
  testing::ScopedPeriods periods_{{.retry = std::chrono::minutes(10)}};
  testing::TempDir dir_;
  std::shared_ptr<FakeTree> local_ = FakeTree::Make("local", "/home/u/docs");
  std::shared_ptr<FakeTree> remote_ = FakeTree::Make("remote", "http://127.0.0.1:1/v1/file/docs");
  std::shared_ptr<PairGate> gate_ = std::make_shared<PairGate>();
  std::shared_ptr<syncer::Profile> profile_;
  std::string id_;
};

TEST_F(RetryNowPost, EndsTheRetryWaitsOfItsOwnProfileOnly) {
  const std::string unknown = id_ + "-never-stored";
  const std::string other = "/home/u/other_http://127.0.0.1:1/v1/file/other";
  const std::array<std::string, 3> ids{id_, unknown, other};
  std::array<std::atomic<bool>, 3> ended{};
  const auto since = std::chrono::steady_clock::now();
  std::vector<std::thread> waiters;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    waiters.emplace_back([&, i] {
      app::waitRetryPeriod(ids[i], since);
      ended[i] = true;
    });
  }

  Answer refused = post(unknown);
  EXPECT_EQ(refused.code, 500);
  EXPECT_EQ(refused.body.value("status", ""), "error");
  EXPECT_EQ(refused.body.value("message", ""), "Value not found");

  Answer hurried = post(id_);
  EXPECT_EQ(hurried.code, 200);
  EXPECT_EQ(hurried.body.value("status", ""), "success");
  EXPECT_TRUE(hurried.body.contains("data") && hurried.body["data"].is_null()) << hurried.body;
  EXPECT_TRUE(Eventually([&] { return ended[0].load(); }));
  EXPECT_FALSE(ended[1]) << "a profile that is not stored hurries nothing";
  EXPECT_FALSE(ended[2]) << "another profile's pairs keep waiting";

  // Whatever was found above, every waiter ends, so the threads can be joined.
  for (const std::string& id : ids) app::RetryNow(id);
  for (std::thread& waiter : waiters) waiter.join();
}

TEST_F(RetryNowPost, ComparesTheTreesAgainOnlyWhenAFailureAskedForIt) {
  const syncer::Activity& activity = syncer::Activity::Program();
  const std::size_t before = gate_->Seen().size();
  gate_->Set(false);

  // Nothing asked for a compare: no pair is handed out. One that was would still be on hand,
  // held by the gate.
  EXPECT_EQ(post(id_).code, 200);
  EXPECT_FALSE(activity.View(id_).Busy()) << "a compare was dispatched unasked";
  EXPECT_EQ(gate_->Seen().size(), before);

  // A pair whose retries ran out asked for a compare later; it comes now, and the profile no
  // longer waits for it.
  profile_->RequestRescan();
  ASSERT_EQ(activity.View(id_).of(syncer::Work::kRetrying), 1);
  EXPECT_EQ(post(id_).code, 200);
  EXPECT_TRUE(Eventually([&] { return gate_->Seen().size() == before + 1; }));
  EXPECT_EQ(gate_->Seen().back(), local_->Entry("")->ID()) << "the roots are compared";
  EXPECT_EQ(activity.View(id_).of(syncer::Work::kRetrying), 0);
}

}  // namespace
}  // namespace brinmoor::web
