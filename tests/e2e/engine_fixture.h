// The whole engine without the web interface, as the service runs it: the local monitor over
// real inotify, the remote poller against the stand-in server over loopback, the real store,
// the change handlers and the retry task, with the settling, retry and poll periods cut to a
// few hundred milliseconds. Each test pairs temporary local folders with folders of the one
// server and starts profiles on them; the pairs of one test run side by side.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/time_text.h"
#include "brinmoorclient/client.h"
#include "support/devserver_process.h"
#include "support/eventually.h"
#include "support/faulty_entry.h"
#include "support/periods.h"
#include "support/temp_dir.h"
#include "syncer/profile.h"
#include "util/periods.h"

namespace brinmoor::e2e {

using namespace std::chrono_literals;
using testing::Eventually;
using testing::WriteAt;

// The periods the engine runs with in these tests: the test support's short ones.
inline constexpr const util::Periods& kPeriods = testing::kShortPeriods;
// The periods of kPeriods, but a retry that waits long enough that none comes before the test
// stops its profile, as when the program is killed.
inline constexpr util::Periods kRetryAfterTheStop{
    .settle = kPeriods.settle, .retry = std::chrono::seconds(3), .poll = kPeriods.poll};

testing::DevServerProcess& Server();

struct PairOptions {
  int direction = syncer::kBothWays;
  int resolution = syncer::kOverwriteOlder;
  std::chrono::seconds conflictWindow{0};
  std::vector<std::string> ignore;
  syncer::DeletionMode deletions = syncer::DeletionMode::kAsk;
  // When set, the local entries the engine builds (for its compares, its routing and its
  // retries) count their calls on it and fail the one it names; the local monitor's reports
  // are its own entries.
  std::shared_ptr<testing::FaultPlan> localFaults;
  int transfers = syncer::kDefaultTransfers;
};

// What the engine said when it paused a profile.
struct Pause {
  syncer::PauseReason reason;
  std::string detail;
};

// A stand-in server of a test's own beside the one every pair uses, with a client for it: its
// fault rules and request counts see only the pairs it serves, so several pairs whose requests
// are counted can run side by side.
class OwnServer {
 public:
  OwnServer();
  OwnServer(const OwnServer&) = delete;
  OwnServer& operator=(const OwnServer&) = delete;

  testing::DevServerProcess& server() { return server_; }
  const std::shared_ptr<const brinmoorclient::Client>& client() const { return client_; }

 private:
  testing::DevServerProcess server_;
  std::shared_ptr<const brinmoorclient::Client> client_;
};

// A local folder and a server folder, and the profile that pairs them once started.
class SyncPair {
 public:
  // `name` names the server folder; it must be unique on its server. The pair lives on the
  // server every pair shares, or on `own` when given (which must outlive the pair).
  explicit SyncPair(std::string name, OwnServer* own = nullptr);
  ~SyncPair();
  SyncPair(const SyncPair&) = delete;
  SyncPair& operator=(const SyncPair&) = delete;

  // Starts a new instance of the profile, as the program does at every start; a running one is
  // stopped first.
  void Start(const PairOptions& options = {});
  // The same, answering the start's error instead of failing the test on it.
  Status TryStart(const PairOptions& options = {});
  // Stops the running instance, as the program does when it ends or the profile is switched off.
  void Stop();

  // The pause the engine asked for, if any, since the last Start.
  std::optional<Pause> paused() const;

  // Where `relative` ("a.txt", "d/b.txt") lies on each side's disk.
  std::filesystem::path Local(const std::string& relative = "") const;
  std::filesystem::path Server(const std::string& relative = "") const;
  // The remote identifier of `relative`.
  std::string RemoteId(const std::string& relative) const;

  // Every file and folder below each side's root: "d/" for a folder, "a.txt=content" for a
  // file.
  std::vector<std::string> LocalTree() const;
  std::vector<std::string> ServerTree() const;

  // Waits until both sides hold `tree` (as LocalTree words it).
  ::testing::AssertionResult BothHold(const std::vector<std::string>& tree) const;

  // Waits until the profile has had nothing to do for a while: no reconciliation under way and
  // no retry waiting, across several poll intervals.
  void WaitUntilQuiet() const;

  const std::shared_ptr<syncer::Profile>& profile() const { return profile_; }

 private:
  std::string name_;
  testing::DevServerProcess& server_;
  std::shared_ptr<const brinmoorclient::Client> client_;
  testing::TempDir local_;
  std::shared_ptr<syncer::Profile> profile_;
  struct Paused {
    std::mutex mu;
    std::optional<Pause> pause;  // Guarded by mu.
  };
  std::shared_ptr<Paused> paused_ = std::make_shared<Paused>();
};

// A whole-second time `ago` before now: a file of an existing tree.
base::Time Ago(std::chrono::seconds ago);

// The modification time of `path`, to the whole second.
base::Time ModifiedOf(const std::filesystem::path& path);

// The texts of the activity log's entries of `type`, newest first (the first page).
std::vector<std::string> LogTexts(const std::string& type);

}  // namespace brinmoor::e2e
