/*
 * Runs brinmoor-sync as a child process inside one folder and questions it over loopback HTTP. The
 * first Start picks the port and writes the settings; later starts reuse both, so a restarted
 * instance comes back on the same port and files. Requests go through Call, where status 0 means
 * no answer, and the profile readers get their data from it through statusData. When Start
 * replaces an instance, the old one's standard error moves to pastStderr_, which the sanitizer
 * scan reads together with the current one. Start has to come first, since port_ is 0 until then.
 */
#include "chaos/program_under_test.h"

#include <httplib.h>
#include <signal.h>

#include <sstream>
#include <thread>

#include "support/eventually.h"
#include "support/http_probe.h"
#include "support/periods.h"
#include "support/temp_dir.h"

namespace brinmoor::chaos {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string describe(const testing::ExitStatus& s) {
  if (s.exited) return "exited with status " + std::to_string(s.code);
  return "killed by signal " + std::to_string(s.signal);
}

}  // namespace

ProgramUnderTest::ProgramUnderTest(fs::path dir) : dir_(std::move(dir)) {
  fs::create_directories(dir_ / "home");
  fs::create_directories(dir_ / "config/brinmoor-sync");
  fs::create_directories(dir_ / "system");
}

ProgramUnderTest::~ProgramUnderTest() = default;

bool ProgramUnderTest::Start(std::string& why) {
  // Has to run before process_ is assigned below: the old object takes its standard error with it,
  // and the sanitizer scan would miss that instance.
  if (process_) keepOutput();
  // Zero means no port chosen yet. It stays zero when the search fails, so the next Start tries
  // again; once it is set, later starts leave the settings file alone.
  if (port_ == 0) {
    const int port = testing::FreeLoopbackPort();
    if (port < 0) {
      why = "no free loopback port";
      return false;
    }
    port_ = port;
    // A whole-request time-out, so a stalled connection fails as it would for a user; stalls
    // are drawn both shorter and longer than it.
    testing::WriteFile(
        dir_ / "config/brinmoor-sync/settings.json",
        Json{{"port", port_}, {"remotePollingSeconds", 1}, {"httpTimeoutSeconds", 8}}.dump());
  }
  testing::ProgramOptions options;
  options.program = testing::ProgramProcess::BuiltProgram("brinmoor-sync");
  options.args = {"-skipTray"};
  options.env = {{"HOME", (dir_ / "home").string()},
                 {"XDG_CONFIG_HOME", (dir_ / "config").string()},
                 {"XDG_CONFIG_DIRS", (dir_ / "system").string()},
                 {"TZ", "UTC"}};
  // The short periods, but the program's own first wait before a profile is started again.
  options.env.merge(testing::PeriodsEnvironment({.settle = 200ms, .retry = 300ms, .poll = 300ms}));
  process_ = std::make_unique<testing::ProgramProcess>(options);
  ++starts_;
  why = process_->startError();
  return why.empty();
}

bool ProgramUnderTest::running() {
  return process_ && !process_->Wait(0ms);
}

bool ProgramUnderTest::WaitServing(std::chrono::milliseconds deadline) {
  bool ended = false;
  // The probe also stops when the program ends, which would otherwise cost the whole deadline;
  // ended then turns that early stop into false.
  return testing::Eventually(
             [&] {
               ended = !running();
               return ended || Call("GET", "/profile/").status == 200;
             },
             deadline) &&
         !ended;
}

// The process object stays after the reaping, so its standard error can still be read until the
// next Start.
void ProgramUnderTest::Kill() {
  if (!process_) return;
  process_->Signal(SIGKILL);
  process_->Wait(30s);
}

std::string ProgramUnderTest::Stop(std::chrono::milliseconds deadline) {
  if (!process_) return "not running";
  process_->Signal(SIGINT);
  std::optional<testing::ExitStatus> s = process_->Wait(deadline);
  if (s) return describe(*s);
  process_->Signal(SIGKILL);
  process_->Wait(30s);
  return "did not end within " + std::to_string(deadline.count()) + " ms of an interrupt";
}

// Reports an end of whatever cause, a signal sent by Kill or Stop included, so it has to be asked
// before those.
std::string ProgramUnderTest::EndedByItself() {
  if (!process_) return "";
  std::optional<testing::ExitStatus> s = process_->Wait(0ms);
  return s ? describe(*s) : "";
}

void ProgramUnderTest::keepOutput() {
  pastStderr_.push_back(process_->Stderr());
  process_.reset();
}

WebAnswer ProgramUnderTest::Call(const std::string& method, const std::string& target,
                                 const std::string& body) {
  // A new client per call, so no connection is carried over from an instance that was killed.
  httplib::Client client("127.0.0.1", port_);
  client.set_connection_timeout(5, 0);
  client.set_read_timeout(30, 0);
  httplib::Headers headers;
  // The web interface may ask for the user's secret, kept beside the store.
  const std::string token = testing::ApiTokenIn((dir_ / "config/brinmoor-sync").string());
  if (!token.empty()) headers.emplace("Authorization", "Bearer " + token);
  httplib::Result r =
      method == "GET"    ? client.Get(target.c_str(), headers)
      : method == "POST" ? client.Post(target.c_str(), headers, body, "application/json")
      : method == "PUT"  ? client.Put(target.c_str(), headers, body, "application/json")
                         : client.Delete(target.c_str(), headers, body, "application/json");
  if (!r) return {};
  return {r->status, r->body};
}

Json ProgramUnderTest::statusData(const std::string& id, std::string& failure) {
  WebAnswer a = Call("GET", "/profile/status/?" + testing::QueryEncode(Json{{"id", id}}.dump()));
  // With exceptions off, text that is not JSON gives a discarded value, so an empty body and a
  // plain error page both take the branch below.
  Json body = Json::parse(a.body, nullptr, false);
  if (!body.is_object()) {
    failure = a.status == 0 ? "no answer" : "HTTP " + std::to_string(a.status);
    return nullptr;
  }
  if (body.value("status", "") != "success") {
    failure = body.value("message", "error");
    return nullptr;
  }
  // A success without data gives null here with failure still empty, and the callers then return
  // an empty text.
  return body["data"];
}

std::string ProgramUnderTest::StatusWord(const std::string& id) {
  std::string failure;
  const Json data = statusData(id, failure);
  if (data.is_null()) return failure;
  return data.value("status", "") + " (" + std::to_string(data.value("count", 0)) + ")";
}

std::string ProgramUnderTest::SyncWord(const std::string& id) {
  std::string failure;
  const Json data = statusData(id, failure);
  if (data.is_null()) return failure;
  std::string word = data.value("sync", "");
  if (data.contains("reason")) word += " (" + data.value("reason", "") + ")";
  return word;
}

std::string ProgramUnderTest::WhyNotInStep(const std::string& id) {
  std::string failure;
  const Json data = statusData(id, failure);
  if (data.is_null()) return failure;
  Json why = Json::object();
  for (const char* key : {"sync", "reason", "details", "failed", "failedCount", "state"}) {
    if (data.contains(key)) why[key] = data[key];
  }
  return why.dump();
}

std::string ProgramUnderTest::State(const std::string& id) {
  std::string failure;
  const Json data = statusData(id, failure);
  if (data.is_null()) return failure;
  return data.value("state", "");
}

bool ProgramUnderTest::ConfirmDeletions(const std::string& id) {
  return Call("POST", "/profile/deletions/", Json{{"id", id}, {"action", "continue"}}.dump())
             .status == 200;
}

std::vector<std::string> ProgramUnderTest::LogTail(int count) {
  std::vector<std::string> newestFirst;
  // Pages run from 0, newest entries first. A page that is empty, unreadable or unanswered ends
  // the loop, and what was gathered so far is returned.
  for (int page = 0; static_cast<int>(newestFirst.size()) < count; ++page) {
    WebAnswer a =
        Call("GET", "/log/?" + testing::QueryEncode(Json{{"type", ""}, {"page", page}}.dump()));
    Json body = Json::parse(a.body, nullptr, false);
    if (!body.is_object() || !body.contains("data") || !body["data"].is_array() ||
        body["data"].empty()) {
      break;
    }
    for (const Json& e : body["data"]) {
      newestFirst.push_back(e.value("when", "") + " [" + e.value("type", "") + "] " +
                            e.value("log", ""));
    }
  }
  // Cut before the reversal, because the surplus at the end is the oldest: if two pages gave 40
  // entries for a count of 30, the 10 oldest go.
  if (static_cast<int>(newestFirst.size()) > count) newestFirst.resize(count);
  return {newestFirst.rbegin(), newestFirst.rend()};
}

std::vector<std::string> ProgramUnderTest::SanitizerReports() {
  static constexpr const char* kMarks[] = {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer",
                                           "runtime error:", "WARNING: ThreadSanitizer",
                                           "SUMMARY: UndefinedBehaviorSanitizer"};
  std::vector<std::string> texts = pastStderr_;
  if (process_) texts.push_back(process_->Stderr());
  std::vector<std::string> out;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    std::istringstream lines(texts[i]);
    for (std::string line; std::getline(lines, line);) {
      for (const char* mark : kMarks) {
        if (line.find(mark) != std::string::npos) {
          // Past outputs stand in start order with the current one last, so index 0 is instance 1.
          out.push_back("instance " + std::to_string(i + 1) + ": " + line);
          break;
        }
      }
    }
  }
  return out;
}

std::string ProgramUnderTest::StderrTail(std::size_t lines) {
  std::string text = process_ ? process_->Stderr() : pastStderr_.empty() ? "" : pastStderr_.back();
  std::size_t at = text.size();
  // Looks for one newline more than lines, to allow for the one that ends the text. For
  // "a\nb\nc\n" and 2 lines, at goes 6, 5, 3, 1, and the result is the newline at 1 followed by
  // the lines b and c. The test at > 0 keeps at - 1 from wrapping.
  for (std::size_t n = 0; n <= lines && at > 0; ++n) {
    std::size_t found = text.rfind('\n', at - 1);
    if (found == std::string::npos) {
      at = 0;
      break;
    }
    at = found;
  }
  return text.substr(at);
}

}  // namespace brinmoor::chaos
