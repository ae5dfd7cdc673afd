/*
 * Runs one sync engine for the whole test program and lets each test attach folder pairs to it.
 * Engine's SetUp starts a development server, opens the store and starts the monitors and the
 * retry task once, before the first test. A SyncPair then builds a profile over a temporary local
 * folder and a folder in the server's root, and its Start hands both to the engine. Tests change
 * files directly on either disk and poll the two trees until they match. The periods, store, retry
 * queue and activity log are shared by every pair, so one pair's work can show up in another's
 * waits and log checks.
 */
#include "engine_fixture.h"

#include <re2/re2.h>
#include <sys/stat.h>

#include <algorithm>

#include "app/change_routing.h"
#include "app/retry.h"
#include "brinmoorclient/curl_global.h"
#include "brinmoorclient/http_client.h"
#include "datastore/store.h"
#include "local/local_entry.h"
#include "local/local_monitor.h"
#include "log/activity_log.h"
#include "remote/remote_entry.h"
#include "remote/remote_poller.h"
#include "support/status_matchers.h"
#include "util/periods.h"

namespace brinmoor::e2e {

namespace {

class Engine final : public ::testing::Environment {
 public:
  void SetUp() override {
    util::SetPeriods(kPeriods);
    curl_ = std::make_unique<brinmoorclient::CurlGlobal>();
    server_ = std::make_unique<testing::DevServerProcess>();
    // A failed ASSERT returns from SetUp at once, so the later steps are skipped and client_ stays
    // null.
    ASSERT_TRUE(server_->ok()) << server_->startError();
    ASSERT_THAT(datastore::Open(store_.Join("sync.ds")), testing::IsOk());
    Result<std::shared_ptr<brinmoorclient::Client>> client = brinmoorclient::NewFromClient(
        std::make_shared<brinmoorclient::HttpClient>(std::chrono::seconds(30)), server_->baseUrl(),
        server_->user(), server_->password());
    ASSERT_THAT(client, testing::IsOk());
    client_ = *client;
    // The service's start order: the monitors with their handlers, then the retry task.
    ASSERT_THAT(local::StartWatcher(app::localChanges), testing::IsOk());
    ASSERT_THAT(remote::StartWatcher(app::remoteChanges, *kPeriods.poll), testing::IsOk());
    app::retryPoll();
  }
  // As halt does, and then waits for the retry task, which must not outlive the test program's
  // objects.
  void TearDown() override {
    app::CloseRetryQueue();
    (void)local::StopWatcher();
    remote::StopWatcher();
    // The stops above come first, so this wait, at most 30 seconds, is for a queue that has
    // already been closed.
    EXPECT_TRUE(app::retryQueue().WaitUntilEnded(std::chrono::seconds(30)));
    // The program ends without destructors (e2e_main.cpp), so the server is stopped here.
    server_.reset();
  }

  testing::DevServerProcess& server() { return *server_; }
  const std::shared_ptr<const brinmoorclient::Client>& client() const { return client_; }

 private:
  std::unique_ptr<brinmoorclient::CurlGlobal> curl_;
  std::unique_ptr<testing::DevServerProcess> server_;
  testing::TempDir store_;
  std::shared_ptr<const brinmoorclient::Client> client_;
};

// Registration happens during static initialization, and googletest owns the object from then on.
// server_ and client_ are filled only when RUN_ALL_TESTS calls SetUp, so no static object may
// build a SyncPair on the shared server.
Engine* const engine = static_cast<Engine*>(::testing::AddGlobalTestEnvironment(new Engine));

// The engine and the server change the trees while they are read: an entry may be gone by
// the time it is looked at, so nothing here looks at the disk beyond the listing and the read.
std::vector<std::string> treeOf(const std::filesystem::path& root) {
  std::vector<std::string> tree;
  std::error_code ec;
  // With an error code the iterator does not throw: a missing root gives an empty list, and an
  // error midway ends the listing early. Callers that poll simply read the tree again.
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    const std::string relative = it->path().lexically_relative(root).generic_string();
    // Kept apart from ec, so an entry that vanishes here does not end the walk; it counts as a
    // file and is read as one.
    std::error_code gone;
    if (it->is_directory(gone)) {
      tree.push_back(relative + "/");
    } else {
      tree.push_back(relative + "=" + testing::ReadFile(it->path()));
    }
  }
  // Directory order is unspecified, and the trees are compared as whole vectors. A folder sorts
  // ahead of its contents: "d/" comes before "d/b.txt=b".
  std::sort(tree.begin(), tree.end());
  return tree;
}

std::string joined(const std::vector<std::string>& tree) {
  std::string out;
  for (const std::string& item : tree) out += "\n  " + item;
  return out;
}

}  // namespace

testing::DevServerProcess& Server() {
  return engine->server();
}

OwnServer::OwnServer() {
  // ASSERT cannot be used in a constructor, so a failure is recorded and construction goes on;
  // without a client, client_ stays null.
  EXPECT_TRUE(server_.ok()) << server_.startError();
  Result<std::shared_ptr<brinmoorclient::Client>> client = brinmoorclient::NewFromClient(
      std::make_shared<brinmoorclient::HttpClient>(std::chrono::seconds(30)), server_.baseUrl(),
      server_.user(), server_.password());
  EXPECT_THAT(client, testing::IsOk());
  if (client) client_ = *client;
}

SyncPair::SyncPair(std::string name, OwnServer* own)
    : name_(std::move(name)),
      server_(own != nullptr ? own->server() : engine->server()),
      client_(own != nullptr ? own->client() : engine->client()) {
  // This is the member Server, so the path is the pair's own root. The folder is not removed with
  // the pair, which is why a name cannot be reused on one server.
  std::filesystem::create_directories(Server(""));
}

SyncPair::~SyncPair() {
  Stop();
}

void SyncPair::Stop() {
  if (profile_) (void)profile_->Stop();
  profile_.reset();
}

std::optional<Pause> SyncPair::paused() const {
  std::lock_guard lock(paused_->mu);
  return paused_->pause;
}

void SyncPair::Start(const PairOptions& options) {
  ASSERT_THAT(TryStart(options), testing::IsOk());
}

Status SyncPair::TryStart(const PairOptions& options) {
  Stop();
  {
    // Cleared only after the old instance has been stopped, so a pause it reported before then is
    // not taken for the new one's.
    std::lock_guard lock(paused_->mu);
    paused_->pause.reset();
  }
  profile_ = std::make_shared<syncer::Profile>();
  profile_->OnPair = app::reconcilePair;
  profile_->Deletions = options.deletions;
  // The program stops a paused instance; here the test looks at what the engine said.
  profile_->OnPause = [paused = paused_](const std::shared_ptr<syncer::Profile>& profile,
                                         syncer::PauseReason reason, const std::string& detail) {
    (void)profile->Stop();
    // The handler holds its own reference to the shared record, so the mutex stays valid even if
    // the pair is gone. It is locked only after Stop has returned.
    std::lock_guard lock(paused->mu);
    paused->pause = Pause{reason, detail};
  };
  profile_->Name = name_;
  profile_->Direction = options.direction;
  profile_->ConflictResolution = options.resolution;
  profile_->ConflictDuration = options.conflictWindow;
  profile_->Transfers = options.transfers;
  for (const std::string& pattern : options.ignore) {
    auto expression = std::make_shared<const re2::RE2>(pattern);
    // RE2 reports a malformed pattern through ok() instead of throwing; the profile is then never
    // started.
    if (!expression->ok()) return Status::Error("bad pattern " + pattern);
    profile_->Ignore.push_back(std::move(expression));
  }
  profile_->Local = local::File::New(local_.path().string());
  if (options.localFaults) {
    profile_->NewLocal = [plan = options.localFaults](const std::string& path) {
      return testing::WithFaults(local::File::New(path), plan);
    };
    // The root goes through the same factory, so its calls count on the plan too.
    profile_->Local = profile_->NewLocal(local_.path().string());
  }
  Result<std::shared_ptr<remote::File>> remoteRoot =
      remote::File::New(client_, "/v1/file/" + name_);
  if (!remoteRoot) return remoteRoot.status();
  profile_->Remote = *remoteRoot;
  return profile_->Start();
}

std::filesystem::path SyncPair::Local(const std::string& relative) const {
  return relative.empty() ? local_.path() : local_.path() / relative;
}

std::filesystem::path SyncPair::Server(const std::string& relative) const {
  std::filesystem::path root = server_.root() / name_;
  return relative.empty() ? root : root / relative;
}

std::string SyncPair::RemoteId(const std::string& relative) const {
  return server_.baseUrl() + "/v1/file/" + name_ + "/" + relative;
}

std::vector<std::string> SyncPair::LocalTree() const {
  return treeOf(Local());
}

std::vector<std::string> SyncPair::ServerTree() const {
  return treeOf(Server());
}

::testing::AssertionResult SyncPair::BothHold(const std::vector<std::string>& tree) const {
  // Sorted to match treeOf, so callers may list the entries in any order.
  std::vector<std::string> want = tree;
  std::sort(want.begin(), want.end());
  if (Eventually([&] { return LocalTree() == want && ServerTree() == want; })) {
    return ::testing::AssertionSuccess();
  }
  // The trees are read afresh for the message and may differ from the last comparison.
  return ::testing::AssertionFailure() << name_ << ": want" << joined(want) << "\nlocal"
                                       << joined(LocalTree()) << "\nserver" << joined(ServerTree());
}

void SyncPair::WaitUntilQuiet() const {
  // With a poll period of 200 ms, the pair must stay idle for 800 ms.
  const auto quietFor = 4 * *kPeriods.poll;
  auto quietSince = std::chrono::steady_clock::now();
  EXPECT_TRUE(Eventually([&] {
    auto now = std::chrono::steady_clock::now();
    // Any work seen restarts the quiet stretch. The sync count is this profile's, but the retry
    // queue is shared, so another pair's waiting retry also prolongs the wait. The profile must
    // have been started.
    if (syncer::ProfileSyncCount(profile_->ID()) > 0 || app::retryQueue().Pending() > 0) {
      quietSince = now;
    }
    return now - quietSince >= quietFor;
  })) << name_
      << " never came to rest";
}

base::Time Ago(std::chrono::seconds ago) {
  // Cut to the whole second so it can equal what ModifiedOf returns: 30 seconds before 12:00:05.7
  // is 11:59:35.
  return std::chrono::floor<std::chrono::seconds>(base::Now()) - ago;
}

base::Time ModifiedOf(const std::filesystem::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return base::Time{};
  return base::Time(std::chrono::seconds(st.st_mtim.tv_sec));
}

std::vector<std::string> LogTexts(const std::string& type) {
  std::vector<std::string> texts;
  Result<std::vector<log::Entry>> entries = log::Get(type, 0);
  // A failed read gives an empty list, just as an empty log does.
  if (entries) {
    for (const log::Entry& e : *entries) texts.push_back(e.Log);
  }
  return texts;
}

}  // namespace brinmoor::e2e
