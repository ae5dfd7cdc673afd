// Every step of an operation fails in turn. For n = 1, 2, ... the nth local call (through the
// fault wrapper around the real local entries) or the nth server request (through the stand-in
// server's rules, as an error answer, a connection cut half-way, or an answer lost after the
// work was done) fails, until the operation comes to rest before an nth step. After each run
// the engine's own retries, or else a restart of the profile, must bring both sides to the
// same content: no file lost or cut short, no temporary file left behind.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine_fixture.h"
#include "support/faulty_entry.h"
#include "support/status_matchers.h"

namespace brinmoor::e2e {
namespace {

using Fault = testing::DevServerProcess::FaultAction;

const base::Time kLongAgo = Ago(std::chrono::hours(48));

// No operation here comes near this many steps; a walk that gets there never ends.
constexpr int kMostSteps = 400;

std::string listed(const std::vector<std::string>& tree) {
  std::string out;
  for (const std::string& item : tree) out += "\n  " + item;
  return out;
}

// Both sides hold what `want` says of a tree, and nothing else.
using Outcome = std::function<::testing::AssertionResult(const std::vector<std::string>& tree)>;

::testing::AssertionResult bothHold(const SyncPair& pair, const Outcome& want) {
  const std::vector<std::string> local = pair.LocalTree();
  const std::vector<std::string> server = pair.ServerTree();
  if (local != server) {
    return ::testing::AssertionFailure()
           << "the sides differ\nlocal" << listed(local) << "\nserver" << listed(server);
  }
  return want(local);
}

Outcome exactly(std::vector<std::string> want) {
  return [want](const std::vector<std::string>& tree) -> ::testing::AssertionResult {
    if (tree == want) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "want" << listed(want) << "\nboth hold" << listed(tree);
  };
}

// One operation of the engine: the trees before it, and what both sides hold after it.
struct Operation {
  const char* name;
  PairOptions options;
  // Makes the trees the faulted start meets; may run the pair unfaulted first.
  std::function<void(SyncPair&)> prepare;
  Outcome outcome;
};

// A first sync of two small trees, each side with a file and a folder of its own.
Operation firstSync() {
  return {"first",
          {},
          [](SyncPair& pair) {
            WriteAt(pair.Local("a.txt"), "local a", kLongAgo);
            WriteAt(pair.Local("d/b.txt"), "local b in d", kLongAgo);
            WriteAt(pair.Server("c.txt"), "server c", kLongAgo);
            WriteAt(pair.Server("e/f.txt"), "server f in e", kLongAgo);
          },
          exactly({"a.txt=local a", "c.txt=server c", "d/", "d/b.txt=local b in d", "e/",
                   "e/f.txt=server f in e"})};
}

// A file both sides changed within the conflict window while the program was stopped: the
// older version moves aside under a stamped name, and both versions end up on both sides.
Operation conflict() {
  return {
      "conflict",
      {.resolution = syncer::kRenameOlder, .conflictWindow = std::chrono::hours(1)},
      [](SyncPair& pair) {
        WriteAt(pair.Local("x.txt"), "first", kLongAgo);
        WriteAt(pair.Server("x.txt"), "first", kLongAgo);
        pair.Start({.resolution = syncer::kRenameOlder, .conflictWindow = std::chrono::hours(1)});
        ASSERT_TRUE(Eventually([&] { return bothHold(pair, exactly({"x.txt=first"})); }));
        pair.WaitUntilQuiet();
        pair.Stop();
        WriteAt(pair.Server("x.txt"), "server edit", Ago(std::chrono::seconds(20)));
        WriteAt(pair.Local("x.txt"), "local edit", base::Now());
      },
      [](const std::vector<std::string>& tree) -> ::testing::AssertionResult {
        auto aside = [](const std::string& item) {
          return item != "x.txt=server edit" && item.starts_with("x") &&
                 item.ends_with(".txt=server edit");
        };
        if (tree.size() == 2 && std::count(tree.begin(), tree.end(), "x.txt=local edit") == 1 &&
            std::count_if(tree.begin(), tree.end(), aside) == 1) {
          return ::testing::AssertionSuccess();
        }
        return ::testing::AssertionFailure()
               << "want x.txt=local edit and the server's edit under a stamped name; both hold"
               << listed(tree);
      }};
}

// Where the nth step fails.
enum class Step { kLocalCall, kServerError, kServerCut, kServerLostAnswer };

struct Walk {
  const char* name;
  Step step;
  Operation (*operation)();
};

void PrintTo(const Walk& walk, std::ostream* out) {
  *out << walk.name;
}

// How the operation went with its nth step failing.
struct Position {
  bool failed = false;     // the nth step came and failed
  bool restarted = false;  // the engine did not mend it by itself
};

// Runs the operation once with its nth step failing, on `own`'s server, and checks that both
// sides end alike.
Position failNth(const Walk& walk, const Operation& operation, int n, OwnServer& own) {
  SCOPED_TRACE("step " + std::to_string(n));
  testing::DevServerProcess& server = own.server();
  Position position;
  SyncPair pair(std::string(walk.name) + "-" + std::to_string(n), &own);
  operation.prepare(pair);
  if (::testing::Test::HasFatalFailure()) return position;

  auto plan = std::make_shared<testing::FaultPlan>();
  PairOptions options = operation.options;
  switch (walk.step) {
    case Step::kLocalCall:
      plan->FailAt(n);
      options.localFaults = plan;
      break;
    case Step::kServerError:
      EXPECT_TRUE(server.FailNth("*", "/v1/", n, Fault::kStatus, 500));
      break;
    case Step::kServerCut:
      EXPECT_TRUE(server.FailNth("*", "/v1/", n, Fault::kReset));
      break;
    case Step::kServerLostAnswer:
      EXPECT_TRUE(server.FailNth("*", "/v1/", n, Fault::kLoseAnswer));
      break;
  }
  const Status started = pair.TryStart(options);
  pair.WaitUntilQuiet();
  position.failed = walk.step == Step::kLocalCall ? plan->Fired() : server.FaultsUsedUp() == true;
  EXPECT_TRUE(server.ClearFaults());
  const std::string what = walk.step == Step::kLocalCall ? plan->Failed() : "a server request";

  if (!position.failed) {
    // The operation came to rest before its nth step: it ran untouched.
    EXPECT_THAT(started, testing::IsOk());
    EXPECT_TRUE(Eventually([&] { return bothHold(pair, operation.outcome); }));
    return position;
  }
  if (!started.ok() || !bothHold(pair, operation.outcome)) {
    // The engine did not mend this one by itself: the program starts the profile again.
    position.restarted = true;
    pair.Start(operation.options);
  }
  EXPECT_TRUE(Eventually([&] { return bothHold(pair, operation.outcome); }))
      << "after " << what << " failed (start: " << (started.ok() ? "OK" : started.text()) << ")";
  return position;
}

// How many positions run side by side, each on a server of its own. Most of a position is
// waiting (for events to settle, for polls, for quiet), so lanes shorten a walk about as many
// times over on any machine; the positions of a batch past the first that came to rest before
// its step ran untouched too, and are checked as such. Past the operation's own requests, the
// ones that come are the polls of a tree at rest, whose number within the wait for quiet goes
// with how fast the machine is: a walk's number of positions varies from run to run.
constexpr int kLanes = 4;

class EveryStep : public ::testing::TestWithParam<Walk> {};

TEST_P(EveryStep, FailsInTurnAndTheSidesStillEndAlike) {
  const Walk& walk = GetParam();
  const Operation operation = walk.operation();
  std::vector<std::unique_ptr<OwnServer>> lanes;
  for (int lane = 0; lane < kLanes; ++lane) lanes.push_back(std::make_unique<OwnServer>());
  std::vector<int> restarted;
  int steps = 0;
  for (int first = 1;; first += kLanes) {
    ASSERT_LT(first, kMostSteps) << "the operation never comes to rest before its nth step";
    std::vector<Position> batch(kLanes);
    std::vector<std::thread> threads;
    for (int lane = 0; lane < kLanes; ++lane) {
      threads.emplace_back(
          [&, lane] { batch[lane] = failNth(walk, operation, first + lane, *lanes[lane]); });
    }
    for (std::thread& thread : threads) thread.join();
    if (::testing::Test::HasFatalFailure()) return;
    int lane = 0;
    for (; lane < kLanes && batch[lane].failed; ++lane) {
      ++steps;
      if (batch[lane].restarted) restarted.push_back(first + lane);
    }
    if (lane < kLanes) break;
  }
  std::string restarts;
  for (int n : restarted) restarts += " " + std::to_string(n);
  std::cout << "fault_positions=" << steps << " walk=" << walk.name
            << " mended_by_restart=" << restarted.size() << " (steps" << restarts << ")\n";
}

INSTANTIATE_TEST_SUITE_P(Operations, EveryStep,
                         ::testing::Values(Walk{"first-local", Step::kLocalCall, firstSync},
                                           Walk{"first-error", Step::kServerError, firstSync},
                                           Walk{"first-cut", Step::kServerCut, firstSync},
                                           Walk{"first-lost", Step::kServerLostAnswer, firstSync},
                                           Walk{"conflict-local", Step::kLocalCall, conflict},
                                           Walk{"conflict-error", Step::kServerError, conflict},
                                           Walk{"conflict-cut", Step::kServerCut, conflict},
                                           Walk{"conflict-lost", Step::kServerLostAnswer,
                                                conflict}),
                         [](const ::testing::TestParamInfo<Walk>& param) {
                           std::string name = param.param.name;
                           std::replace(name.begin(), name.end(), '-', '_');
                           return name;
                         });

}  // namespace
}  // namespace brinmoor::e2e
