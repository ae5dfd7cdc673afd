#include "remote/remote_poller.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>

#include "base/path_text.h"
#include "brinmoorclient/error.h"
#include "brinmoorclient/fault.h"
#include "log/activity_log.h"
#include "platform/free_memory.h"
#include "remote/ignore_set.h"
#include "remote/listing_store.h"
#include "remote/watch_table.h"
#include "syncer/activity.h"
#include "util/executor.h"
#include "util/job_group.h"
#include "util/timer.h"

namespace brinmoor::remote {

namespace {

// Folders compared at once in a waited-for pass besides the passing thread: enough to overlap
// the requests, few enough to leave most of the reconcile pool to the local changes. A folder's
// listing waits on the server and its handler calls on their changes, so the folders never
// run on the shared executor.
std::size_t passHelpers() {
  return std::clamp<std::size_t>(util::Executor::Reconciles().threadCount() / 2, 1, 8);
}

// The jobs of the reconcile pool that one server's timed pass may hold besides its lane's own
// thread: a server that stalls holds at most these, however many folders it has.
constexpr std::size_t kLaneHelpers = 4;

// Handler calls for the changes one StartMonitor found run on this many jobs at most, within
// the profile's share of the reconcile pool. The profile's worker carries the changes out one
// at a time anyway.
constexpr std::size_t kReportJobs = 4;

std::shared_ptr<const brinmoorclient::Client> clientOf(const ProfileList& profiles) {
  if (profiles.empty()) return nullptr;
  auto root = std::dynamic_pointer_cast<File>(profiles.front()->Remote);
  return root ? root->Client() : nullptr;
}

// The server a watched folder is on ("http://host:port"); empty when its profiles have none.
std::string serverOf(const profileFiles::Folder& folder) {
  std::shared_ptr<const brinmoorclient::Client> client = clientOf(folder.profiles);
  return client ? client->root().scheme + "://" + client->root().host : std::string();
}

// The names of the profiles, for the activity log.
std::string namesOf(const ProfileList& profiles) {
  std::string names;
  for (const std::shared_ptr<syncer::Profile>& profile : profiles) {
    if (names.find(profile->Name) != std::string::npos) continue;
    names += (names.empty() ? "" : ", ") + profile->Name;
  }
  return names;
}

// Tells each profile's activity how its server answered the pass.
void noteAnswer(const ProfileList& profiles, const Status& answer) {
  syncer::Activity& activity = syncer::Activity::Program();
  const bool unreachable =
      !answer.ok() && brinmoorclient::IsUnreachable(brinmoorclient::FaultOf(answer));
  for (const std::shared_ptr<syncer::Profile>& profile : profiles) {
    if (answer.ok()) {
      activity.ServerAnswered(profile->ID());
    } else if (unreachable) {
      activity.ServerFailed(profile->ID(), answer);
    }
  }
}

// Pauses the profiles whose own server folder `folder` is: that folder gone is no reason to
// empty the local one.
void pauseRootsOf(const profileFiles::Folder& folder, const ProfileList& profiles) {
  for (const std::shared_ptr<syncer::Profile>& profile : profiles) {
    if (profile->Remote && profile->Remote->ID() == folder.id) {
      profile->pauseForRoot(syncer::PauseReason::kServerFolderMissing);
    }
  }
}

// Hands each change to each profile, one call after the other.
void report(const std::vector<std::shared_ptr<File>>& changes, const ProfileList& profiles,
            const syncer::ChangeHandler& handler) {
  for (const std::shared_ptr<File>& change : changes) {
    for (const std::shared_ptr<syncer::Profile>& profile : profiles) handler(profile, change);
  }
}

// The server did not answer for the folder.
void watchListFailed(const profileFiles::Folder& folder, const Status& failure,
                     std::atomic<bool>& watchListLogged) {
  noteAnswer(folder.profiles, failure);
  // One entry per pass, however many folders share the unreachable server.
  if (!watchListLogged.exchange(true)) {
    log::New("Error getting watch list: Error building remote dir watch list: " + failure.text(),
             log::kRemote, namesOf(folder.profiles));
  }
}

// One folder of a pass with one request: its listing, asked for as of a folder still there.
// False when the listing failed otherwise than by the folder being gone or the server not being
// reached (a file took its place, an answer that cannot be used): the folder's own record is
// then asked for first, as the pass does without this, which also words the failure.
bool listedFolderTask(const profileFiles::Folder& folder, const syncer::ChangeHandler& handler,
                      std::atomic<bool>& watchListLogged) {
  std::shared_ptr<const brinmoorclient::Client> client = clientOf(folder.profiles);
  if (!client) return false;
  brinmoorclient::File record(client);
  record.URL = folder.path;
  record.Name = base::BaseName(folder.path, '/');
  record.IsDir = true;
  Result<std::shared_ptr<File>> assumed = File::FromRecord(std::move(record));
  if (!assumed || (*assumed)->ID() != folder.id) return false;
  Result<std::vector<std::shared_ptr<File>>> fresh = (*assumed)->Children();
  // Asked first: a folder that is not found counts as a server that is not this kind of server.
  const bool gone = !fresh && brinmoorclient::IsNotFound(fresh.status());
  if (!fresh && !gone) {
    if (!brinmoorclient::IsUnreachable(brinmoorclient::FaultOf(fresh.status()))) return false;
    watchListFailed(folder, fresh.status(), watchListLogged);
    return true;
  }
  ProfileList profiles = watching().profiles(folder.id);
  if (!fresh) {
    // Gone: as a folder whose record is not found, it reports nothing.
    noteAnswer(profiles, Status());
    pauseRootsOf(folder, profiles);
    return true;
  }
  Result<std::vector<std::shared_ptr<File>>> changes = compareListing(**assumed, *fresh);
  noteAnswer(profiles, changes.status());
  if (!changes) {
    log::New("Error getting differences for " + folder.id + ": " + changes.status().text(),
             log::kRemote, namesOf(profiles));
    return true;
  }
  report(*changes, profiles, handler);
  return true;
}

// One folder of a pass: rebuild its entry, compare it and hand each change to each profile.
void folderTask(const profileFiles::Folder& folder, const syncer::ChangeHandler& handler,
                std::atomic<bool>& watchListLogged) {
  if (listedFolderTask(folder, handler, watchListLogged)) return;
  Result<std::shared_ptr<File>> entry = File::New(clientOf(folder.profiles), folder.path);
  if (!entry) {
    watchListFailed(folder, entry.status(), watchListLogged);
    return;
  }
  ProfileList profiles = watching().profiles(folder.id);
  if (!(*entry)->Exists() || !(*entry)->IsDir()) pauseRootsOf(folder, profiles);
  Result<std::vector<std::shared_ptr<File>>> changes = differences(**entry);
  noteAnswer(profiles, changes.status());
  if (!changes) {
    log::New("Error getting differences for " + folder.id + ": " + changes.status().text(),
             log::kRemote, namesOf(profiles));
    return;
  }
  report(*changes, profiles, handler);
}

// Compares the folders, each once, on the calling thread and at most `helpers` jobs of the
// reconcile pool.
void compareFolders(const std::vector<profileFiles::Folder>& folders,
                    const syncer::ChangeHandler& handler, std::size_t helpers) {
  // Without a handler the changes found would be stored as seen and never reported.
  if (!handler || folders.empty()) return;
  std::atomic<bool> watchListLogged{false};
  util::RunBounded(util::Executor::Reconciles(), folders.size(), helpers,
                   [&](std::size_t i) { folderTask(folders[i], handler, watchListLogged); });
}

// The timed passes of the folders on one server, on a thread of the lane's own: a server that
// drips its answers or stalls holds up its own folders and the handler calls on their changes,
// never those of another server. A run asked for while one is under way is dropped: the slow
// server is polled again at the first timed pass after it has answered.
class Lane {
 public:
  explicit Lane(std::string server) : server_(std::move(server)), thread_([this] { loop(); }) {}

  ~Lane() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    wake_.notify_one();
    thread_.join();
  }

  Lane(const Lane&) = delete;
  Lane& operator=(const Lane&) = delete;

  // Asks the lane's thread for a run with `handler`, unless one is under way or asked for.
  void Request(syncer::ChangeHandler handler) {
    std::lock_guard lock(mu_);
    if (running_ || handler_) return;
    handler_ = std::move(handler);
    wake_.notify_one();
  }

  bool Idle() {
    std::lock_guard lock(mu_);
    return !running_ && !handler_;
  }

  // Held for the whole of a run; a waited-for pass takes it to run in the caller's task.
  std::mutex& runMutex() { return runMu_; }

 private:
  void loop() {
    for (;;) {
      syncer::ChangeHandler handler;
      {
        std::unique_lock lock(mu_);
        wake_.wait(lock, [&] { return stopping_ || handler_; });
        if (stopping_) return;
        handler = std::move(handler_);
        handler_ = nullptr;
        running_ = true;
      }
      {
        std::lock_guard run(runMu_);
        std::vector<profileFiles::Folder> folders = watching().folders();
        std::erase_if(folders,
                      [&](const profileFiles::Folder& f) { return serverOf(f) != server_; });
        compareFolders(folders, handler, kLaneHelpers);
      }
      // The listings of the pass are gone again; an idle profile keeps only what it holds.
      platform::ReturnFreeMemory();
      std::lock_guard lock(mu_);
      running_ = false;
    }
  }

  const std::string server_;
  std::mutex mu_;
  std::condition_variable wake_;
  syncer::ChangeHandler handler_;  // Guarded by mu_; the run asked for.
  bool running_ = false;           // Guarded by mu_.
  bool stopping_ = false;          // Guarded by mu_.
  std::mutex runMu_;
  std::thread thread_;
};

class Poller {
 public:
  Poller() : thread_([this] { run(); }) { thread_.detach(); }

  void start(syncer::ChangeHandler handler, util::Duration interval) {
    {
      std::lock_guard lock(mu_);
      handler_ = std::move(handler);
      interval_ = interval;
    }
    stopPoll_.store(false);
    std::lock_guard pass(passMu_);
    runPass(true);
  }

  void pause() {
    stopPoll_.store(true);
    std::lock_guard lock(mu_);
    cancelTimer();
  }

  // The pass runs on the poller's thread, never in the caller's task: the retry task resumes
  // the poller, and the handlers of a pass it ran itself would queue their failures on the
  // very task that must take them.
  void resume() {
    stopPoll_.store(false);
    requestPass();
  }

  void passNow() {
    stopPoll_.store(false);
    std::lock_guard pass(passMu_);
    runPass(true);
  }

  syncer::ChangeHandler handler() const {
    std::lock_guard lock(mu_);
    return handler_;
  }

 private:
  // The poller's own thread: runs the passes that the timer (or a resume during a pass) asked
  // for. It lives as long as the process.
  void run() {
    for (;;) {
      {
        std::unique_lock lock(mu_);
        wake_.wait(lock, [&] { return passRequested_; });
      }
      std::lock_guard pass(passMu_);
      {
        std::lock_guard lock(mu_);
        if (!passRequested_) continue;  // Another task's pass served the request.
      }
      if (stopPoll_.load()) {
        std::lock_guard lock(mu_);
        passRequested_ = false;
        continue;
      }
      runPass(false);
    }
  }

  void requestPass() {
    std::lock_guard lock(mu_);
    passRequested_ = true;
    wake_.notify_one();
  }

  // Requires passMu_. A waited-for pass compares every folder in the caller's task, after the
  // runs under way; a timed one hands each server's folders to that server's lane and goes on.
  void runPass(bool waited) {
    syncer::ChangeHandler handler;
    {
      std::lock_guard lock(mu_);
      cancelTimer();
      passRequested_ = false;
      handler = handler_;
    }
    if (waited) {
      compareWaited(handler);
    } else {
      handToLanes(handler);
    }
    std::lock_guard lock(mu_);
    if (stopPoll_.load()) return;
    const std::uint64_t timer = ++timer_;
    util::Timers::Shared().After(interval_, [this, timer] {
      std::lock_guard fired(mu_);
      if (timer != timer_) return;  // Stopped or replaced since.
      passRequested_ = true;
      wake_.notify_one();
    });
  }

  // Requires passMu_.
  void compareWaited(const syncer::ChangeHandler& handler) {
    std::vector<std::unique_lock<std::mutex>> held;
    for (auto& [server, lane] : lanes_) held.emplace_back(lane->runMutex());
    compareFolders(watching().folders(), handler, passHelpers());
  }

  // Requires passMu_. Lanes of servers nobody watches any more go once their run is over.
  void handToLanes(const syncer::ChangeHandler& handler) {
    if (!handler) return;
    std::set<std::string> servers;
    for (const profileFiles::Folder& folder : watching().folders())
      servers.insert(serverOf(folder));
    std::vector<std::unique_ptr<Lane>> gone;  // ended outside the loop
    for (auto it = lanes_.begin(); it != lanes_.end();) {
      if (!servers.contains(it->first) && it->second->Idle()) {
        gone.push_back(std::move(it->second));
        it = lanes_.erase(it);
      } else {
        ++it;
      }
    }
    for (const std::string& server : servers) {
      std::unique_ptr<Lane>& lane = lanes_[server];
      if (!lane) lane = std::make_unique<Lane>(server);
      lane->Request(handler);
    }
  }

  // Requires mu_. A stopped timer still fires, but finds itself out of date and does nothing.
  void cancelTimer() { ++timer_; }

  mutable std::mutex mu_;
  std::condition_variable wake_;
  syncer::ChangeHandler handler_;  // Guarded by mu_.
  util::Duration interval_{};      // Guarded by mu_.
  std::uint64_t timer_ = 0;        // Guarded by mu_; the number of the pending timer.
  bool passRequested_ = false;     // Guarded by mu_.
  std::atomic<bool> stopPoll_{false};
  std::mutex passMu_;                                   // Held for the whole of a pass.
  std::map<std::string, std::unique_ptr<Lane>> lanes_;  // Guarded by passMu_; by server.
  std::thread thread_;
};

Poller& poller() {
  // Never destroyed: its thread runs until the process ends.
  static Poller* instance = new Poller();
  return *instance;
}

}  // namespace

Status StartWatcher(syncer::ChangeHandler handler, util::Duration interval) {
  poller().start(std::move(handler), interval);
  return Status();
}

void PauseWatcher() {
  poller().pause();
}

void ResumeWatcher() {
  poller().resume();
}

void StopWatcher() {
  poller().pause();
}

void PassNow() {
  poller().passNow();
}

Result<std::vector<std::shared_ptr<File>>> differences(const File& folder) {
  std::vector<std::shared_ptr<File>> changes;
  if (!folder.Exists() || !folder.IsDir()) return changes;

  Result<std::vector<std::shared_ptr<File>>> fresh = folder.Children();
  if (!fresh) {
    if (!brinmoorclient::IsNotFound(fresh.status())) return fresh.status();
    if (Status stopped = stopMonitor(folder, nullptr); !stopped.ok()) return stopped;
    return changes;
  }
  return compareListing(folder, *fresh);
}

Result<std::vector<std::shared_ptr<File>>> compareListing(
    const File& folder, const std::vector<std::shared_ptr<File>>& fresh) {
  std::vector<std::shared_ptr<File>> changes;
  if (storedAsIs(folder, fresh)) {
    // Nothing new, changed or gone: only the folders are reported, as at every pass.
    for (const std::shared_ptr<File>& after : fresh) {
      const std::string id = after->ID();
      if (ownRemovals().has(id)) ownRemovals().remove(id);
      if (!ignore().has(id) && after->IsDir()) changes.push_back(after);
    }
    return changes;
  }
  Result<std::vector<std::shared_ptr<File>>> stored = readListing(folder);
  if (!stored) {
    return Status::Error("Error reading remote DS file list for " + folder.ID() +
                         ": Error: " + stored.status().text());
  }

  std::unordered_map<std::string, std::vector<std::size_t>> freshByID;
  for (std::size_t i = 0; i < fresh.size(); ++i) freshByID[fresh[i]->ID()].push_back(i);
  std::set<std::string> storedIDs;

  for (const std::shared_ptr<File>& before : *stored) {
    const std::string id = before->ID();
    storedIDs.insert(id);
    if (ignore().has(id)) continue;
    auto now = freshByID.find(id);
    if (now != freshByID.end()) {
      for (std::size_t i : now->second) {
        const std::shared_ptr<File>& after = fresh[i];
        if (after->Modified() != before->ModifiedTime() || after->IsDir()) changes.push_back(after);
      }
      continue;
    }
    // Taken away by the program itself (a failed upload after its delete, a move aside): not a
    // removal to pass on.
    if (ownRemovals().has(id)) continue;
    before->SetDeleted(true);
    changes.push_back(before);
    (void)stopMonitor(*before, nullptr);
  }

  for (const std::shared_ptr<File>& after : fresh) {
    const std::string id = after->ID();
    if (ownRemovals().has(id)) ownRemovals().remove(id);
    if (ignore().has(id)) continue;
    if (!storedIDs.contains(id)) changes.push_back(after);
  }

  if (Status written = writeListing(folder, fresh); !written.ok()) return written;
  return changes;
}

Status startMonitor(const File& folder, const std::shared_ptr<syncer::Profile>& profile) {
  if (!folder.Exists() || !folder.IsDir()) {
    return Status::Error("Can't start monitoring a non-directory");
  }
  const std::string id = folder.ID();
  syncer::ChangeHandler handler = poller().handler();
  if (!handler) {
    // Nobody to report to yet: the first pass after StartWatcher compares the folder instead.
    watching().add(profile, id, folder.URL());
    return Status();
  }
  if (!watching().claim(*profile, id)) return Status();

  Result<std::vector<std::shared_ptr<File>>> changes = differences(folder);
  if (!changes) {
    watching().release(*profile, id);
    return changes.status();
  }
  if (!changes->empty()) {
    auto reported = std::make_shared<std::vector<std::shared_ptr<File>>>(std::move(*changes));
    util::PostBounded(
        util::BoundedByKey::Reconciles(), profile->ID(), reported->size(), kReportJobs,
        [handler, profile, reported](std::size_t i) { handler(profile, (*reported)[i]); });
  }
  watching().add(profile, id, folder.URL());
  watching().release(*profile, id);
  return Status();
}

Result<syncer::Listing> watchAndList(const File& folder,
                                     const std::shared_ptr<syncer::Profile>& profile) {
  if (!folder.Exists() || !folder.IsDir()) {
    return Status::Error("Can't start monitoring a non-directory");
  }
  syncer::Listing listing;
  const std::string id = folder.ID();
  if (!watching().claim(*profile, id)) return listing;
  Result<std::vector<std::shared_ptr<File>>> children = folder.Children();
  if (!children) {
    watching().release(*profile, id);
    return children.status();
  }
  if (Status written = writeListing(folder, *children); !written.ok()) {
    watching().release(*profile, id);
    return written;
  }
  watching().add(profile, id, folder.URL());
  watching().release(*profile, id);
  listing.fresh = true;
  listing.entries.assign(children->begin(), children->end());
  return listing;
}

Status stopMonitor(const File& folder, const syncer::Profile* profile) {
  // The watch table knows every watched folder below, so stopping asks the server nothing: a
  // profile whose server does not answer, or whose folders are gone, still stops for good.
  const std::string id = folder.ID();
  std::vector<std::string> folders = watching().below(id);
  folders.push_back(id);
  for (const std::string& watched : folders) {
    watching().remove(profile, watched);
    // A listing stays while another profile still watches its folder.
    if (watching().profiles(watched).empty()) (void)removeFromRemoteDS(watched);
  }
  return Status();
}

}  // namespace brinmoor::remote
