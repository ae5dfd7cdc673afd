// The Windows program as a user of Windows meets it, run under Wine on this machine: started with
// -skipTray from a console (so that the console's interrupt reaches it), its settings and store
// in %APPDATA%, a profile made through its web interface towards the Linux stand-in server over
// loopback, a local folder on Wine's Z: drive that the test changes from Linux.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/devserver_process.h"
#include "support/eventually.h"
#include "support/http_probe.h"
#include "support/program_process.h"
#include "support/temp_dir.h"
#include "tls/tls_proxy.h"

namespace brinmoor::testing {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

constexpr std::chrono::seconds kDeadline{90};

// The Windows name of a Linux path, through Wine's Z: drive.
std::string windowsPath(const fs::path& linuxPath) {
  std::string text = "Z:" + fs::absolute(linuxPath).string();
  for (char& c : text) {
    if (c == '/') c = '\\';
  }
  return text;
}

// %APPDATA% of the prefix's user, as a Linux path.
fs::path appData(const fs::path& prefix) {
  for (const auto& user : fs::directory_iterator(prefix / "drive_c" / "users")) {
    if (user.path().filename() == "Public") continue;
    fs::path roaming = user.path() / "AppData" / "Roaming";
    if (fs::is_directory(roaming)) return roaming;
  }
  return {};
}

// The process Wine runs the program in: the one whose command line is the program's own with
// the port only this test gave it.
pid_t programPid(const std::string& exe, int port) {
  const std::string wanted = exe + " -skipTray -port " + std::to_string(port);
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "cmdline", std::ios::binary);
    std::string line((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (char& c : line) {
      if (c == '\0') c = ' ';
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    if (line == wanted) return static_cast<pid_t>(std::stol(name));
  }
  return -1;
}

std::vector<std::string> namesIn(const fs::path& folder) {
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return {};
  return NamesIn(folder);
}

class WineProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(BRINMOOR_WINDOWS_PROGRAM))
        << BRINMOOR_WINDOWS_PROGRAM << " is missing: scripts/build-windows makes it";
    server_ = std::make_unique<DevServerProcess>();
    ASSERT_TRUE(server_->ok()) << server_->startError();
    const fs::path roaming = appData(prefix_);
    ASSERT_FALSE(roaming.empty()) << "no user profile in " << prefix_ << " (wineboot -i)";
    // A first start, as on a new machine.
    dataDir_ = roaming / "brinmoor-sync";
    fs::remove_all(dataDir_);
    fs::create_directories(dataDir_);
    port_ = FreeLoopbackPort();
    ASSERT_GT(port_, 0);
    WriteFile(dataDir_ / "settings.json",
              Json{{"port", port_}, {"remotePollingSeconds", 1}}.dump());
  }

  void TearDown() override {
    if (program_ && !program_->Wait(0ms)) {
      if (pid_t pid = programPid(exe_, port_); pid > 0) ::kill(pid, SIGKILL);
    }
    if (HasFailure() && program_) {
      std::cerr << "program's output:\n" << program_->Stdout() << program_->Stderr();
    }
  }

  std::map<std::string, std::string> wineEnvironment() const {
    return {{"WINEPREFIX", prefix_.string()},
            {"WINEDEBUG", "-all"},
            {"WINEDLLOVERRIDES", "mscoree,mshtml="}};
  }

  // Runs a Windows program of the build under Wine to its end; its exit status.
  int runUnderWine(const std::vector<std::string>& args) {
    ProgramOptions options;
    options.program = BRINMOOR_WINE64;
    options.args = args;
    options.env = wineEnvironment();
    ProgramProcess run(options);
    std::optional<ExitStatus> ended = run.Wait(std::chrono::milliseconds(kDeadline));
    EXPECT_TRUE(ended.has_value()) << args[0] << " did not end";
    if (!ended || !ended->exited) return -1;
    if (ended->code != 0) std::cerr << run.Stderr();
    return ended->code;
  }

  // The record of a profile that syncs `local` both ways with /v1/file/sync of `url`, moving
  // the older file aside when both changed within an hour.
  Json profileInput(const fs::path& local, const std::string& url) const {
    return Json{{"name", "Wine"},
                {"direction", 0},
                {"conflictResolution", 1},
                {"ignore", Json::array()},
                {"conflictDurationSeconds", 3600},
                {"localPath", windowsPath(local)},
                {"remotePath", "/v1/file/sync"},
                {"id", ""},
                {"active", true},
                {"client",
                 {{"url", url},
                  {"user", server_->user()},
                  {"password", server_->password()},
                  {"token", ""}}}};
  }

  void startProgram() {
    ProgramOptions options;
    options.program = BRINMOOR_WINE64;
    // A console of its own: the windowed program joins it, and Wine turns SIGINT into the
    // console's interrupt.
    options.args = {"cmd", "/c", exe_, "-skipTray", "-port", std::to_string(port_)};
    options.env = wineEnvironment();
    options.env.insert({{"BRINMOOR_SETTLE_MS", "200"},
                        {"BRINMOOR_RETRY_MS", "300"},
                        {"BRINMOOR_RESTART_MS", "200"},
                        {"BRINMOOR_POLL_MS", "300"}});
    program_ = std::make_unique<ProgramProcess>(options);
    ASSERT_EQ(program_->startError(), "");
    ASSERT_TRUE(Eventually(
        [&] { return program_->Wait(0ms) || Call("GET", "/profile/").status == 200; }, kDeadline))
        << "the program did not answer";
    ASSERT_FALSE(program_->Wait(0ms)) << "the program ended";
  }

  HttpAnswer Call(const std::string& method, const std::string& target,
                  const std::string& body = "") {
    HttpCall call;
    call.method = method;
    call.target = target;
    call.body = body;
    call.bearer = ApiTokenIn(dataDir_.string());
    if (call.bearer.empty()) return {};
    return SendHttp(port_, call);
  }

  Json Get(const std::string& path, const Json& input) {
    return Json::parse(Call("GET", path + "?" + QueryEncode(input.dump())).body, nullptr, false);
  }

  const fs::path prefix_ = BRINMOOR_WINEPREFIX;
  const std::string exe_ = windowsPath(BRINMOOR_WINDOWS_PROGRAM);
  fs::path dataDir_;
  int port_ = 0;
  TempDir dir_;
  std::unique_ptr<DevServerProcess> server_;
  std::unique_ptr<ProgramProcess> program_;
};

TEST_F(WineProgram, SyncsBothWaysKeepsItsDataInAppDataAndEndsOnAnInterrupt) {
  const fs::path local = dir_.path() / "local";
  const fs::path remote = server_->root() / "sync";
  fs::create_directories(local);
  fs::create_directories(remote);
  // Whole seconds: the stand-in server lists times to the second.
  const base::Time past = std::chrono::floor<std::chrono::seconds>(base::Now() - 24h);
  WriteAt(local / "from-local.txt", "local first", past);
  WriteAt(local / "sub" / "deep.txt", "deep", past);
  WriteAt(remote / "from-server.txt", "server first", past);
  // The same file changed on both sides a minute apart: the older, local one is moved aside.
  WriteAt(local / "both.txt", "the local version", past);
  WriteAt(remote / "both.txt", "the server version", past + 60s);

  startProgram();
  HttpAnswer created = Call("POST", "/profile/", profileInput(local, server_->baseUrl()).dump());
  ASSERT_EQ(created.status, 200) << created.body;
  const std::string id = Json::parse(created.body, nullptr, false)["data"].value("id", "");
  ASSERT_FALSE(id.empty()) << created.body;

  // The first sync, both ways.
  EXPECT_TRUE(
      Eventually([&] { return ReadFile(remote / "from-local.txt") == "local first"; }, kDeadline));
  EXPECT_TRUE(
      Eventually([&] { return ReadFile(remote / "sub" / "deep.txt") == "deep"; }, kDeadline));
  EXPECT_TRUE(
      Eventually([&] { return ReadFile(local / "from-server.txt") == "server first"; }, kDeadline));
  EXPECT_EQ(fs::last_write_time(local / "from-server.txt"),
            fs::last_write_time(remote / "from-server.txt"))
      << "the server's time is kept";

  // The conflict: the local version moved aside under a name Windows takes, on both sides.
  const std::regex stamped(R"(both[A-Z][a-z]{2} [ 123]\d \d\d\.\d\d\.\d\d\.txt)");
  auto stampedIn = [&](const fs::path& folder) {
    for (const std::string& name : namesIn(folder)) {
      if (std::regex_match(name, stamped)) return name;
    }
    return std::string();
  };
  ASSERT_TRUE(Eventually([&] { return !stampedIn(local).empty(); }, kDeadline))
      << "local folder: " << ::testing::PrintToString(namesIn(local));
  const std::string aside = stampedIn(local);
  EXPECT_EQ(aside.find(':'), std::string::npos);
  EXPECT_EQ(ReadFile(local / aside), "the local version");
  EXPECT_TRUE(
      Eventually([&] { return ReadFile(local / "both.txt") == "the server version"; }, kDeadline));
  EXPECT_TRUE(
      Eventually([&] { return ReadFile(remote / aside) == "the local version"; }, kDeadline));
  EXPECT_TRUE(Eventually(
      [&] {
        return Get("/profile/status/", Json{{"id", id}})["data"].value("status", "") ==
               "Synchronized";
      },
      kDeadline));

  // Changes on each side afterwards, made from Linux: the notifier sees the Wine drive's.
  WriteFile(local / "from-local.txt", "edited on the local side");
  WriteFile(local / "new" / "made-locally.txt", "new locally");
  WriteAt(remote / "sub" / "made-on-server.txt", "new on the server", base::Now());
  EXPECT_TRUE(
      Eventually([&] { return ReadFile(remote / "from-local.txt") == "edited on the local side"; },
                 kDeadline));
  EXPECT_TRUE(Eventually(
      [&] { return ReadFile(remote / "new" / "made-locally.txt") == "new locally"; }, kDeadline));
  EXPECT_TRUE(Eventually(
      [&] { return ReadFile(local / "sub" / "made-on-server.txt") == "new on the server"; },
      kDeadline));
  fs::remove(local / "sub" / "deep.txt");
  EXPECT_TRUE(Eventually([&] { return !fs::exists(remote / "sub" / "deep.txt"); }, kDeadline));

  // Settings and store in %APPDATA%\brinmoor-sync, the password in the store only as DPAPI made
  // it.
  EXPECT_TRUE(program_->WaitForStdout("currently using the file C:\\users\\",
                                      std::chrono::milliseconds(kDeadline)));
  EXPECT_NE(program_->Stdout().find("\\AppData\\Roaming\\brinmoor-sync\\settings.json"),
            std::string::npos)
      << program_->Stdout();
  EXPECT_TRUE(fs::exists(dataDir_ / "sync.ds"));
  const std::string store = ReadFile(dataDir_ / "sync.ds");
  EXPECT_NE(store.find(server_->user()), std::string::npos) << "the profile is in this store";
  EXPECT_EQ(store.find(server_->password()), std::string::npos) << "the password in the clear";

  const pid_t pid = programPid(exe_, port_);
  ASSERT_GT(pid, 0);
  ASSERT_EQ(::kill(pid, SIGINT), 0);
  std::optional<ExitStatus> ended = program_->Wait(std::chrono::milliseconds(kDeadline));
  ASSERT_TRUE(ended.has_value()) << "the program did not end on an interrupt";
  EXPECT_TRUE(ended->exited);
  EXPECT_EQ(ended->code, 1);
  EXPECT_NE(program_->Stderr().find("Brinmoor-Sync shutting down"), std::string::npos)
      << program_->Stderr();
}

// Schannel, the system's TLS, with the system's trust: a server whose authority the user's root
// store holds is reached over https. (Wine's Schannel checks no certificate against the store,
// so the refusal of an unknown authority cannot be seen here; the Linux client's test has it.)
TEST_F(WineProgram, SpeaksHttpsThroughTheSystemsTls) {
  const TestCertificates certificates = MakeTestCertificates();
  TlsProxy proxy(certificates, server_->port());
  ASSERT_EQ(proxy.startError(), "");
  const fs::path local = dir_.path() / "local";
  const fs::path remote = server_->root() / "sync";
  fs::create_directories(local);
  fs::create_directories(remote);
  WriteFile(remote / "over-tls.txt", "sent through TLS");

  const fs::path authority = dir_.path() / "authority.der";
  WriteFile(authority, certificates.caDer);
  const std::string trust = windowsPath(BRINMOOR_TRUST_ROOT);
  ASSERT_EQ(runUnderWine({trust, "add", windowsPath(authority)}), 0);
  startProgram();
  HttpAnswer created = Call("POST", "/profile/", profileInput(local, proxy.url()).dump());
  EXPECT_EQ(created.status, 200) << created.body;
  EXPECT_TRUE(
      Eventually([&] { return ReadFile(local / "over-tls.txt") == "sent through TLS"; }, kDeadline))
      << Call("GET", "/log/").body;
  WriteFile(local / "back.txt", "and back");
  EXPECT_TRUE(Eventually([&] { return ReadFile(remote / "back.txt") == "and back"; }, kDeadline));
  EXPECT_GT(proxy.handshakes(), 0);
  EXPECT_EQ(runUnderWine({trust, "remove", windowsPath(authority)}), 0);
}

}  // namespace
}  // namespace brinmoor::testing
