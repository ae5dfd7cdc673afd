// End-to-end runs of the orderings that changes carried out side by side must keep: a folder is
// made before what goes into it, two changes of one path run in the order decided, a folder's
// deletion waits for the changes below it, a name freed by a rename is taken again only after,
// and a conflict's older version is moved aside before the newer one takes its name. Each case
// runs with one worker and with eight against a server that holds its requests for random short
// times, and both must end in the same state.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "engine_fixture.h"
#include "remote/remote_poller.h"
#include "syncer/profile.h"

namespace brinmoor::e2e {
namespace {

using DevServer = ::brinmoor::testing::DevServerProcess;
namespace fs = std::filesystem;

const base::Time kTwoDaysAgo = Ago(std::chrono::hours(48));

// Holds each of the pair's next requests (records, listings and transfers alike) for a random
// time of up to 40 ms, so changes that run side by side finish in an order of their own.
void delayAtRandom(const std::string& pairName, std::mt19937& random) {
  std::uniform_int_distribution<int> ms(0, 40);
  for (const std::string area : {"/v1/file/", "/v1/properties/file/"}) {
    for (int i = 0; i < 60; ++i) {
      ASSERT_TRUE(Server().InjectFault("*", area + pairName, 1, DevServer::FaultAction::kDelay, 0,
                                       std::chrono::milliseconds(ms(random))));
    }
  }
}

// A moved-aside copy is named with the time it was moved; the tree compares without it.
std::vector<std::string> withoutStamps(std::vector<std::string> tree) {
  static const std::regex stamp(R"([A-Z][a-z]{2} [ 0-9]\d \d\d:\d\d:\d\d)");
  for (std::string& item : tree) item = std::regex_replace(item, stamp, "<moved>");
  std::sort(tree.begin(), tree.end());
  return tree;
}

struct OrderingCase {
  const char* name;
  std::vector<std::pair<std::string, std::string>> before;  // on both sides, long ago
  PairOptions options;
  std::function<void(SyncPair&)> act;  // while the profile runs
  std::vector<std::string> want;       // both sides, moved-aside stamps left out
};

std::vector<OrderingCase> orderings() {
  // Waits until the edit of `path` is being reconciled, or has reached the server already.
  auto whileSyncing = [](SyncPair& p, const std::string& path, const std::string& content) {
    ASSERT_TRUE(Eventually([&] {
      return syncer::ProfileSyncCount(p.profile()->ID()) > 0 ||
             testing::ReadFile(p.Server(path)) == content;
    }));
  };
  return {
      {"folders and the files in them",
       {},
       {},
       [](SyncPair& p) {
         for (int i = 0; i < 6; ++i) {
           WriteAt(p.Local("d/f" + std::to_string(i) + ".txt"), "f" + std::to_string(i), kTwoDaysAgo);
           WriteAt(p.Local("d/e/g" + std::to_string(i) + ".txt"), "g" + std::to_string(i),
                   kTwoDaysAgo);
         }
         for (int i = 0; i < 4; ++i) {
           WriteAt(p.Server("s/t/u" + std::to_string(i) + ".txt"), "u" + std::to_string(i),
                   kTwoDaysAgo);
         }
       },
       {"d/",
        "d/e/",
        "d/e/g0.txt=g0",
        "d/e/g1.txt=g1",
        "d/e/g2.txt=g2",
        "d/e/g3.txt=g3",
        "d/e/g4.txt=g4",
        "d/e/g5.txt=g5",
        "d/f0.txt=f0",
        "d/f1.txt=f1",
        "d/f2.txt=f2",
        "d/f3.txt=f3",
        "d/f4.txt=f4",
        "d/f5.txt=f5",
        "s/",
        "s/t/",
        "s/t/u0.txt=u0",
        "s/t/u1.txt=u1",
        "s/t/u2.txt=u2",
        "s/t/u3.txt=u3"}},
      {"one file edited twice",
       {{"a.txt", "v1"}, {"b.txt", "w1"}},
       {},
       [whileSyncing](SyncPair& p) {
         WriteAt(p.Local("a.txt"), "v2", Ago(std::chrono::seconds(5)));
         WriteAt(p.Server("b.txt"), "w2", Ago(std::chrono::seconds(5)));
         whileSyncing(p, "a.txt", "v2");
         WriteAt(p.Local("a.txt"), "v3", base::Now());
         ASSERT_TRUE(Eventually([&] { return testing::ReadFile(p.Local("b.txt")) == "w2"; }));
         WriteAt(p.Server("b.txt"), "w3", Ago(std::chrono::seconds(1)));
       },
       {"a.txt=v3", "b.txt=w3"}},
      {"files edited, then deleted with their folder",
       {{"a.txt", "a"}, {"keep.txt", "k"}, {"d/x.txt", "x"}, {"d/y.txt", "y"}},
       {},
       [whileSyncing](SyncPair& p) {
         WriteAt(p.Local("a.txt"), "a2", Ago(std::chrono::seconds(5)));
         WriteAt(p.Local("d/x.txt"), "x2", Ago(std::chrono::seconds(5)));
         whileSyncing(p, "a.txt", "a2");
         fs::remove(p.Local("a.txt"));
         fs::remove_all(p.Local("d"));
       },
       {"keep.txt=k"}},
      {"names freed by renames and taken again",
       {{"a.txt", "alpha"}, {"d/c.txt", "sea"}},
       {},
       [](SyncPair& p) {
         WriteAt(p.Local("b.txt"), "bee", Ago(std::chrono::hours(24)));
         ASSERT_TRUE(Eventually([&] { return fs::exists(p.Server("b.txt")); }));
         fs::rename(p.Local("a.txt"), p.Local("a2.txt"));
         fs::rename(p.Local("b.txt"), p.Local("a.txt"));
         fs::rename(p.Local("d"), p.Local("e"));
       },
       {"a.txt=bee", "a2.txt=alpha", "e/", "e/c.txt=sea"}},
      {"a conflict's older version moved aside",
       {{"c.txt", "first"}},
       {.resolution = syncer::kRenameOlder, .conflictWindow = std::chrono::hours(1)},
       [](SyncPair& p) {
         // Both sides change within the window before either change is reconciled: the poller
         // is held while the local change, the newer one, is handled.
         remote::PauseWatcher();
         WriteAt(p.Server("c.txt"), "server", Ago(std::chrono::seconds(20)));
         WriteAt(p.Local("c.txt"), "local", base::Now());
         EXPECT_TRUE(Eventually([&] { return testing::ReadFile(p.Server("c.txt")) == "local"; }));
         remote::ResumeWatcher();
       },
       {"c.txt=local", "c<moved>.txt=server"}},
  };
}

TEST(ParallelTransfersTest, OrderingsEndAsWithOneWorker) {
  const std::vector<OrderingCase> cases = orderings();
  const unsigned seed = std::random_device()();
  SCOPED_TRACE("delays drawn with seed " + std::to_string(seed));
  std::mt19937 random(seed);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const OrderingCase& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::vector<std::string> want = withoutStamps(c.want);
    std::vector<std::vector<std::string>> ended;
    for (int workers : {1, 8}) {
      SCOPED_TRACE(std::to_string(workers) + " workers");
      const std::string name = "order-" + std::to_string(i) + "-w" + std::to_string(workers);
      SyncPair pair(name);
      for (const auto& [path, content] : c.before) {
        WriteAt(pair.Local(path), content, kTwoDaysAgo);
        WriteAt(pair.Server(path), content, kTwoDaysAgo);
      }
      PairOptions options = c.options;
      options.transfers = workers;
      pair.Start(options);
      pair.WaitUntilQuiet();
      delayAtRandom(name, random);
      c.act(pair);
      EXPECT_TRUE(Eventually([&] {
        return withoutStamps(pair.LocalTree()) == want && withoutStamps(pair.ServerTree()) == want;
      })) << ::testing::PrintToString(pair.LocalTree())
          << ::testing::PrintToString(pair.ServerTree());
      pair.WaitUntilQuiet();
      EXPECT_EQ(pair.LocalTree(), pair.ServerTree());
      ended.push_back(withoutStamps(pair.LocalTree()));
      EXPECT_TRUE(Server().ClearFaults());
    }
    EXPECT_EQ(ended[0], ended[1]) << "eight workers end as one does";
  }
}

}  // namespace
}  // namespace brinmoor::e2e
