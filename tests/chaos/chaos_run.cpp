/*
 * Drives the program under test through a first sync without faults, then rounds of random owner
 * steps, proxy faults, server errors and kills, each round closed by a wait for quiet and a check.
 * Run holds all the state: setUp must come first, round works on what it built, and waitForQuiet
 * hands the two trees it read last to Check. The owners record what should exist in the model and
 * the timeline, and Check compares the trees with them. Counts gather in one Summary, which Go
 * returns and SummaryLine prints.
 */
#include "chaos/chaos_run.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <thread>

#include "brinmoorclient/client.h"
#include "brinmoorclient/curl_global.h"
#include "brinmoorclient/http_client.h"
#include "chaos/model.h"
#include "chaos/owners.h"
#include "chaos/program_under_test.h"
#include "support/devserver_process.h"
#include "support/fault_proxy.h"
#include "support/temp_dir.h"

namespace brinmoor::chaos {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

// Must name the same folder as serverFolder_, which is "chaos" under the server's root: requests
// use this path, ReadTree reads the folder from disk.
constexpr const char* kRemoteRoot = "/v1/file/chaos";
// How long the profile's state word may take to follow the rest of both trees.
constexpr auto kStateGrace = std::chrono::seconds(10);

// The trees must stay equal, with the profile idle, this long to count as quiet: several poll,
// settle and retry periods of the short ones the program runs with.
constexpr auto kQuietWindow = 3s;
// Real time, not the virtual clock; it bounds the wait in setUp and the one after the faults of a
// round.
constexpr auto kServeDeadline = 60s;
// A killed program stays down for a while, so the owners change things it does not see.
constexpr double kMinLife = 4.0;
// Only the printing is capped; the counts still cover every finding.
constexpr std::size_t kMaxFindings = 60;
constexpr int kLogEntries = 3000;

// Whether an activity-log line names `path` (below either root) as a whole path.
bool mentions(const std::string& line, const std::string& path) {
  // The leading slash pins the start of the name: "f1" is found in "/s0/f1" but not in "/s0/xf1".
  const std::string needle = "/" + path;
  // One line may hold the path several times, first as part of a longer one, so a hit that fails
  // the end test moves the search on by one character instead of ending it.
  for (std::size_t at = line.find(needle); at != std::string::npos;
       at = line.find(needle, at + 1)) {
    std::size_t end = at + needle.size();
    if (end == line.size()) return true;
    // A letter, digit, dot, underscore or slash continues the name. With the path "s0/f1", "/s0/f1
    // sent" counts, while "/s0/f10", "/s0/f1.tmp" and "/s0/f1/x" do not.
    char next = line[end];
    if (!std::isalnum(static_cast<unsigned char>(next)) && next != '.' && next != '_' &&
        next != '/') {
      return true;
    }
  }
  return false;
}

// One run, used once: Go is called a single time on a fresh object. Members are destroyed in
// reverse order of declaration, so the owners and the program go before the proxy and the server
// they use, and the temporary folder goes last.
class Run {
 public:
  explicit Run(const Options& options) : o_(options), random_(options.seed) {}

  Summary Go();

 private:
  // With no stream given, the text goes to a string stream that is not read, so callers can write
  // without testing for null.
  std::ostream& out() { return o_.out != nullptr ? *o_.out : nowhere_; }
  bool stopping() const { return o_.stop != nullptr && o_.stop->load(); }
  // The list must not be empty, since size() - 1 would wrap around. Each call draws from random_,
  // so adding, removing or reordering calls changes what an existing seed produces.
  template <class T>
  T pick(std::initializer_list<T> choices) {
    std::size_t i = std::uniform_int_distribution<std::size_t>(0, choices.size() - 1)(random_);
    return *(choices.begin() + static_cast<std::ptrdiff_t>(i));
  }
  int between(int low, int high) { return std::uniform_int_distribution<int>(low, high)(random_); }

  bool setUp();
  bool createProfile();
  bool round(int number, double seconds);
  void startProgram();
  void killProgram();
  void proxyFault();
  void serverFault();
  void takeProxyEvents();
  void pause(std::chrono::milliseconds d);
  // Waits until both trees are equal and stay so with the profile idle; false at the deadline.
  bool waitForQuiet(Tree& local, Tree& server, double& seconds);
  void report(const CheckResult& result, bool quiet);

  Options o_;
  std::ostringstream nowhere_;
  // The single source of the schedule's choices, also handed to both owners; the proxy gets a seed
  // of its own.
  std::mt19937_64 random_;
  Summary s_;
  Model model_;
  Timeline timeline_;

  testing::TempDir dir_;
  fs::path localRoot_;
  fs::path serverFolder_;
  brinmoorclient::CurlGlobal curl_;
  std::unique_ptr<testing::DevServerProcess> server_;
  std::unique_ptr<testing::FaultProxy> proxy_;
  std::unique_ptr<ProgramUnderTest> program_;
  std::unique_ptr<LocalOwner> localOwner_;
  std::unique_ptr<RemoteOwner> remoteOwner_;
  std::string profileId_;

  // Only round moves it, by the gap it drew and not by the time that really passed, so a slow
  // machine does not change which operations a seed gives.
  double now_ = 0;  // virtual clock: the sum of the schedule's gaps, in seconds
  double lastStart_ = 0;
  // Set while the program is down after a kill, to the virtual time of its next start; empty means
  // it is meant to be running.
  std::optional<double> restartAt_;
};

// Builds the parts in the order they depend on each other: server, shared folders, owners, first
// files, proxy, program, profile. On false, setupError holds the reason and Go returns at once.
bool Run::setUp() {
  localRoot_ = dir_.path() / "local/root";
  const fs::path staging = dir_.path() / "local/staging";
  fs::create_directories(localRoot_);
  fs::create_directories(staging);
  testing::DevServerProcess::Options serverOptions;
  serverOptions.root = dir_.path() / "server";
  server_ = std::make_unique<testing::DevServerProcess>(serverOptions);
  if (!server_->ok()) {
    s_.setupError = "the stand-in server did not start: " + server_->startError();
    return false;
  }
  // The server's folder is read straight from disk, so checking a tree needs no request that a
  // fault could break.
  serverFolder_ = serverOptions.root / "chaos";
  // Folders both owners write into; neither deletes them.
  for (const char* shared : {"s0", "s1", "s1/deep"}) {
    fs::create_directories(localRoot_ / shared);
    fs::create_directories(serverFolder_ / shared);
    model_.folders[shared] = FolderModel{Owner::kShared, true, 0};
  }

  // This client goes to the server's own address, not through the proxy, so cut or stalled
  // connections hit the program and not the owner's changes.
  auto http = std::make_shared<brinmoorclient::HttpClient>(30s);
  Result<std::shared_ptr<brinmoorclient::Client>> client =
      brinmoorclient::NewFromClient(http, server_->baseUrl(), server_->user(), server_->password());
  if (!client) {
    s_.setupError = "no client for the stand-in server: " + client.status().text();
    return false;
  }
  localOwner_ = std::make_unique<LocalOwner>(localRoot_, staging, model_, timeline_, random_);
  remoteOwner_ = std::make_unique<RemoteOwner>(*client, kRemoteRoot, serverFolder_, model_,
                                               timeline_, random_);
  // Files both sides hold before the profile starts: its first sync carries them across.
  for (const char* parent : {"", "s0", "s1/deep", "", "s1", "s0"}) {
    // Six files on each side; the repeated parents put two in the root and two in s0. The 0 is the
    // virtual time before the first round.
    localOwner_->CreateFile(parent, 0);
    remoteOwner_->CreateFile(parent, 0);
  }

  // Derived from the run's seed, so one number repeats both sequences without the proxy being
  // seeded with the same value as random_.
  proxy_ = std::make_unique<testing::FaultProxy>(server_->port(), o_.seed ^ 0x9e3779b97f4a7c15ull);
  if (!proxy_->startError().empty()) {
    s_.setupError = "the fault proxy did not start: " + proxy_->startError();
    return false;
  }
  program_ = std::make_unique<ProgramUnderTest>(dir_.path() / "program");
  std::string why;
  if (!program_->Start(why)) {
    s_.setupError = "the program did not start: " + why;
    return false;
  }
  if (!program_->WaitServing(kServeDeadline)) {
    s_.setupError = "the program did not serve: " + program_->StderrTail(20);
    return false;
  }
  return createProfile();
}

// Needs the program to be serving already. The profile's URL is the proxy's, which is what puts
// every later fault between the program and the server.
bool Run::createProfile() {
  Json input{{"name", "chaos"},
             {"direction", 0},
             {"conflictResolution", 0},
             {"ignore", Json::array()},
             {"conflictDurationSeconds", 0},
             {"localPath", localRoot_.string()},
             {"remotePath", kRemoteRoot},
             {"id", ""},
             {"active", true},
             {"client",
              {{"url", proxy_->baseUrl()},
               {"user", server_->user()},
               {"password", server_->password()},
               {"token", ""}}}};
  WebAnswer a = program_->Call("POST", "/profile/", input.dump());
  // With exceptions turned off, a body that is not JSON gives a discarded value; is_object() is
  // then false and the answer ends up in setupError.
  Json body = Json::parse(a.body, nullptr, false);
  if (a.status != 200 || !body.is_object() || !body.contains("data")) {
    s_.setupError = "the profile was not created: HTTP " + std::to_string(a.status) + " " + a.body;
    return false;
  }
  profileId_ = body["data"].value("id", "");
  timeline_.Add("profile created through the web interface");
  return true;
}

// Sleeps in slices of at most 50 ms so that a request to stop is noticed soon, even within the
// longest gap of 400 ms.
void Run::pause(std::chrono::milliseconds d) {
  const auto until = Steady::now() + d;
  while (!stopping() && Steady::now() < until) {
    std::this_thread::sleep_for(std::min<Steady::duration>(until - Steady::now(), 50ms));
  }
}

void Run::takeProxyEvents() {
  // Events carry steady-clock times and the timeline wants system time, so both clocks are read
  // together and each event is placed by its age: one seen 2 s ago lands at systemNow minus 2 s.
  const auto steadyNow = Steady::now();
  const auto systemNow = std::chrono::system_clock::now();
  for (testing::FaultProxy::Event& e : proxy_->TakeEvents()) {
    auto when = systemNow -
                std::chrono::duration_cast<std::chrono::system_clock::duration>(steadyNow - e.when);
    timeline_.AddAt(when, "proxy: " + e.text);
  }
}

// Starts the first instance after a kill or a crash. A failed start counts as a crash, and the
// restart time is cleared either way, so the next steps of the round look at the program again.
void Run::startProgram() {
  std::string why;
  if (!program_->Start(why)) {
    ++s_.crashes;
    timeline_.Add("the program could not be started: " + why);
    out() << "chaos: the program could not be started: " << why << "\n";
  } else {
    timeline_.Add("program started (instance " + std::to_string(program_->starts()) + ")");
  }
  // Virtual time, compared with kMinLife before the next kill. setUp leaves it at 0, which is
  // right for the instance it starts.
  lastStart_ = now_;
  restartAt_.reset();
}

void Run::killProgram() {
  program_->Kill();
  ++s_.kills;
  // Killed at 12.0 with 1.5 drawn, the program is started by the first step whose clock has
  // reached 13.5. Until then restartAt_ keeps round from taking the missing process for a crash.
  double down = std::uniform_real_distribution<double>(0.2, 3.0)(random_);
  restartAt_ = now_ + down;
  timeline_.Add("program killed (SIGKILL), down for " + std::to_string(down).substr(0, 4) + " s");
}

// Out of 100 draws about 15 reset all connections, 20 reset one, 15 stall, 15 slow down, 25 cut
// and 10 turn connections away. The bounds are cumulative, so changing one shifts the share of its
// neighbour.
void Run::proxyFault() {
  ++s_.faults;
  int kind = between(0, 99);
  if (kind < 15) {
    proxy_->ResetAll();
    timeline_.Add("fault: proxy resets every connection");
  } else if (kind < 35) {
    proxy_->ResetOne();
    timeline_.Add("fault: proxy resets one connection");
  } else if (kind < 50) {
    int ms = between(200, 10000);
    proxy_->Stall(std::chrono::milliseconds(ms));
    timeline_.Add("fault: proxy stalls for " + std::to_string(ms) + " ms");
  } else if (kind < 65) {
    int ms = between(1000, 8000);
    std::size_t rate = pick<std::size_t>({16 << 10, 64 << 10, 256 << 10});
    proxy_->Throttle(std::chrono::milliseconds(ms), rate);
    timeline_.Add("fault: proxy slows to " + std::to_string(rate) + " bytes/s for " +
                  std::to_string(ms) + " ms");
  } else if (kind < 90) {
    int count = between(1, 3);
    std::size_t bytes = pick<std::size_t>({200, 4096, 65536, 600000});
    proxy_->CutNext(count, bytes);
    timeline_.Add("fault: proxy cuts the next " + std::to_string(count) + " connections within " +
                  std::to_string(bytes) + " bytes");
  } else {
    int ms = between(500, 5000);
    proxy_->Blackout(std::chrono::milliseconds(ms));
    timeline_.Add("fault: proxy turns every connection away for " + std::to_string(ms) + " ms");
  }
}

void Run::serverFault() {
  ++s_.faults;
  std::string method = pick<const char*>({"GET", "POST", "PUT", "DELETE", "*"});
  std::string prefix = pick<const char*>({"/v1/file/chaos", "/v1/properties/file/chaos", "/v1/"});
  int count = between(1, 4);
  int status = pick({500, 502, 503});
  // The timeline notes a rule the server did not take as refused; it still counts in s_.faults.
  bool taken = server_->InjectFault(method, prefix, count,
                                    testing::DevServerProcess::FaultAction::kStatus, status);
  timeline_.Add("fault: server answers the next " + std::to_string(count) + " " + method + " " +
                prefix + " with " + std::to_string(status) + (taken ? "" : " (refused)"));
}

// Returns true only if the round was quiet, had no wrong path and no anomaly so far; false ends
// the run. A stop request also gives false, before anything is checked or counted as a round.
bool Run::round(int number, double seconds) {
  const double end = now_ + seconds;
  const int killsBefore = s_.kills;
  const int faultsBefore = s_.faults;
  timeline_.Add("round " + std::to_string(number) + " begins");
  while (now_ < end && !stopping()) {
    // Gaps average 215 ms, so a round of 60 s makes about 280 steps. Starts and other work take
    // real time on top, which the virtual clock does not see.
    int gap = between(30, 400);
    pause(std::chrono::milliseconds(gap));
    now_ += gap / 1000.0;
    takeProxyEvents();
    // A killed program is down on purpose, so EndedByItself is asked only when no restart is
    // pending. A program that ended by itself is started again at once.
    if (restartAt_) {
      if (now_ >= *restartAt_) startProgram();
    } else if (std::string how = program_->EndedByItself(); !how.empty()) {
      ++s_.crashes;
      timeline_.Add("the program ended by itself: " + how);
      out() << "chaos: the program ended by itself (" << how << "):\n"
            << program_->StderrTail(40) << "\n";
      startProgram();
    }
    // One roll per step: 37% a local change, 37% a remote one, 12% a proxy fault, 5% a server
    // fault, 2.5% a kill. The remaining 6.5%, and a kill rolled while the program is down or
    // younger than kMinLife, do nothing.
    int roll = between(0, 999);
    if (roll < 370) {
      localOwner_->Step(now_);
    } else if (roll < 740) {
      remoteOwner_->Step(now_);
    } else if (roll < 860) {
      proxyFault();
    } else if (roll < 910) {
      serverFault();
    } else if (roll < 935 && !restartAt_ && now_ - lastStart_ >= kMinLife) {
      killProgram();
    }
  }

  // Asked to stop: an interrupt reached the program too, so nothing is left to check.
  if (stopping()) return false;
  // Faults stop before the program is waited for, so whatever is still wrong afterwards cannot be
  // put down to a fault in force.
  proxy_->Calm();
  server_->ClearFaults();
  timeline_.Add("every fault stopped");
  if (restartAt_ || !program_->running()) startProgram();
  if (!program_->WaitServing(kServeDeadline)) {
    // Counted, but the round goes on to its wait and check, so the report also shows what state
    // the trees were left in.
    ++s_.crashes;
    out() << "chaos: the program does not serve after the round:\n"
          << program_->StderrTail(40) << "\n";
  }
  Tree local, server;
  double waited = 0;
  bool quiet = waitForQuiet(local, server, waited);
  takeProxyEvents();
  // Once false it stays false, whatever later waits find.
  s_.quiet = s_.quiet && quiet;
  // At rest, the profile's own state word must say so too, within a few seconds: a poll pass
  // that finds nothing may still be under way when the trees are seen equal.
  if (quiet) {
    std::string word;
    const auto until = Steady::now() + kStateGrace;
    while ((word = program_->SyncWord(profileId_)) != "synchronized" && Steady::now() < until) {
      std::this_thread::sleep_for(300ms);
    }
    if (word != "synchronized") {
      // This does not fail the round by itself: like crashes, it lets later rounds run and makes
      // Summary::ok() false at the end.
      ++s_.stateWrong;
      out() << "chaos: round " << number << " at rest, but the profile's state says: " << word
            << "\nchaos: why: " << program_->WhyNotInStep(profileId_) << std::endl;
    }
  }
  CheckResult result = Check(model_, timeline_, local, server);
  // Replaced, not added up: Check judges the whole model each time, so the latest result stands
  // for the run. Kills and faults do add up, which is why the line below prints them as
  // differences from the start of the round.
  s_.counts = result.counts;
  s_.files = model_.filesMade;
  s_.anomalies = static_cast<int>(timeline_.anomalies().size());
  ++s_.rounds;
  out() << "chaos: round " << number << ": " << seconds << " s of faults, "
        << (s_.kills - killsBefore) << " kills, " << (s_.faults - faultsBefore) << " faults; "
        << (quiet ? "quiet after " : "not quiet after ") << waited << " s; " << SummaryLine(s_)
        << "\n";
  bool passed = quiet && result.counts.ok() && s_.anomalies == 0;
  if (!passed) report(result, quiet);
  return passed;
}

// Polls about every 300 ms. On return both trees hold the last reading, also on false, because
// they are moved away only after the two return tests; the callers pass them on to Check.
bool Run::waitForQuiet(Tree& local, Tree& server, double& seconds) {
  const auto start = Steady::now();
  const auto deadline = start + std::chrono::seconds(o_.quietSeconds);
  bool equalBefore = false;
  Steady::time_point equalSince{};
  Tree lastLocal, lastServer;
  for (;;) {
    local = ReadTree(localRoot_, Side::kLocal);
    server = ReadTree(serverFolder_, Side::kServer);
    const auto now = Steady::now();
    seconds = std::chrono::duration<double>(now - start).count();
    // Deletions held for confirmation would keep the trees apart until the deadline, so the run
    // answers as the user would.
    if (program_->State(profileId_) == "awaitingConfirmation" &&
        program_->ConfirmDeletions(profileId_)) {
      ++s_.confirmations;
      timeline_.Add("the user lets the held deletions go on");
    }
    bool equal = SameTrees(local, server) && program_->StatusWord(profileId_) == "Synchronized (0)";
    // Equal trees are not enough: a change that has already reached both sides leaves them equal
    // while work is still going on, so each is also compared with its previous reading.
    bool unchanged = SameTrees(local, lastLocal) && SameTrees(server, lastServer);
    // The window starts anew when equality begins or the trees change. Equal from 2.0 s on and
    // unchanged, the wait ends at the first reading from 5.0 s on; a change seen at 4.0 s moves
    // that to 7.0 s.
    if (equal && (!equalBefore || !unchanged)) equalSince = now;
    // Tested before the deadline, so a window that is complete at the last reading still counts as
    // quiet.
    if (equal && now - equalSince >= kQuietWindow) return true;
    equalBefore = equal;
    if (now >= deadline || stopping()) return false;
    lastLocal = std::move(local);
    lastServer = std::move(server);
    std::this_thread::sleep_for(300ms);
  }
}

// Runs while the program is still up, since the status and the activity log are asked from it.
void Run::report(const CheckResult& result, bool quiet) {
  std::ostream& o = out();
  o << "chaos: FAILED with seed " << o_.seed << " (run it again with that seed)\n";
  if (!quiet) {
    o << "chaos: no quiet within " << o_.quietSeconds
      << " s; profile status: " << program_->SyncWord(profileId_) << "\n";
  }
  if (!timeline_.anomalies().empty()) {
    o << "chaos: " << timeline_.anomalies().size()
      << " anomalies (an owner found its file deleted or changed by the program):\n";
    for (const std::string& a : timeline_.anomalies()) o << "  " << a << "\n";
  }
  // The whole activity log, so every wrong path shows what the program said about it.
  const std::vector<std::string> log = program_->LogTail(kLogEntries);
  o << "chaos: " << result.findings.size() << " paths are wrong (times UTC):\n";
  for (std::size_t i = 0; i < result.findings.size() && i < kMaxFindings; ++i) {
    o << result.findings[i].text << "\n";
    // An empty path would turn the search text into a bare slash, which says nothing about the
    // finding.
    if (result.findings[i].path.empty()) continue;
    for (const std::string& line : log) {
      if (mentions(line, result.findings[i].path)) o << "      log: " << line << "\n";
    }
  }
  if (result.findings.size() > kMaxFindings) {
    o << "  ... and " << result.findings.size() - kMaxFindings << " more\n";
  }
  testing::FaultProxy::Stats p = proxy_->stats();
  o << "chaos: proxy connections=" << p.connections << " resets=" << p.resets
    << " stalled=" << p.stalled << " cuts=" << p.cuts << " turned_away=" << p.turnedAway << "\n";
  o << "chaos: the program's activity log (" << log.size() << " entries), the newest 60:\n";
  // The size is tested first because it is unsigned: 3000 entries start at 2940, while 40 entries
  // start at 0 instead of wrapping around.
  for (std::size_t i = log.size() > 60 ? log.size() - 60 : 0; i < log.size(); ++i) {
    o << "  " << log[i] << "\n";
  }
  o << "chaos: the program's standard error, last lines:" << program_->StderrTail(20) << "\n";
}

// Only a failed setUp returns early. A first sync that does not converge, a failed round and a
// stop request all still pass through the stop of the program and the collection of its reports.
Summary Run::Go() {
  out() << "chaos: seed=" << o_.seed << " seconds=" << o_.seconds
        << " round_seconds=" << o_.roundSeconds << "\n";
  if (!setUp()) {
    out() << "chaos: " << s_.setupError << "\n";
    return s_;
  }
  // The first sync, without faults, must converge before the faults can be blamed for anything.
  bool firstSyncConverged = true;
  {
    Tree local, server;
    double waited = 0;
    bool quiet = waitForQuiet(local, server, waited);
    CheckResult first = Check(model_, timeline_, local, server);
    timeline_.Add("first sync checked");
    out() << "chaos: first sync: " << (quiet ? "quiet after " : "not quiet after ") << waited
          << " s\n";
    if (!quiet || !first.counts.ok()) {
      // Set here because no round will run to do it, and the summary would otherwise keep its
      // defaults, which mean success.
      s_.quiet = quiet;
      s_.counts = first.counts;
      s_.files = model_.filesMade;
      out() << "chaos: the first sync, without faults, did not converge\n";
      report(first, quiet);
      firstSyncConverged = false;
    }
  }
  // Zero skips the rounds without skipping the clean end below; a request for 0 seconds is raised
  // to 1.
  int left = firstSyncConverged ? std::max(o_.seconds, 1) : 0;
  for (int number = 1; left > 0 && !stopping(); ++number) {
    // The last round takes what is left: 150 s in rounds of 60 gives 60, 60 and 30. At least 1 s
    // is taken each time, so the loop ends even with a round length of 0.
    int seconds = std::min(left, std::max(o_.roundSeconds, 1));
    left -= seconds;
    if (!round(number, seconds)) break;
  }
  s_.files = model_.filesMade;
  std::string end = program_->Stop(20s);
  timeline_.Add("program stopped: " + end);
  // The outcome comes back as text only, so this wording has to match what Stop returns for a
  // program that outlives its 20 s.
  if (end.find("did not end") != std::string::npos) {
    ++s_.crashes;
    out() << "chaos: the program " << end << "\n";
  }
  // Collected after the program was stopped, so reports written while it shuts down are included.
  std::vector<std::string> reports = program_->SanitizerReports();
  s_.sanitizerReports = static_cast<int>(reports.size());
  for (const std::string& r : reports) out() << "chaos: SANITIZER " << r << "\n";
  if (!reports.empty())
    out() << "chaos: the program's standard error:" << program_->StderrTail(200) << "\n";
  // Written whether the run passed or failed, one event per line, when the variable names a file.
  if (const char* file = std::getenv("BRINMOOR_CHAOS_TIMELINE")) {
    std::ofstream timeline(file);
    for (const Event& e : timeline_.events()) {
      timeline << ClockText(e.when) << " " << e.what << "\n";
    }
  }
  return s_;
}

}  // namespace

// The Run is a local object, so its processes and folders are released by destructors on return
// and also when an exception passes through.
Summary RunChaos(const Options& options) {
  Run run(options);
  return run.Go();
}

// Round prints this after each check too, so it must make sense part way through. It leaves out
// anomalies, crashes, sanitizer reports and quiet, so a line of zeros alone does not mean that
// ok() is true.
std::string SummaryLine(const Summary& s) {
  return "rounds=" + std::to_string(s.rounds) + " kills=" + std::to_string(s.kills) +
         " faults=" + std::to_string(s.faults) +
         " confirmations=" + std::to_string(s.confirmations) +
         " state_wrong=" + std::to_string(s.stateWrong) + " files=" + std::to_string(s.files) +
         " lost=" + std::to_string(s.counts.lost) +
         " corrupted=" + std::to_string(s.counts.corrupted) +
         " resurrected=" + std::to_string(s.counts.resurrected) +
         " stray_temp=" + std::to_string(s.counts.strayTemp) +
         " diverged=" + std::to_string(s.counts.diverged);
}

}  // namespace brinmoor::chaos
