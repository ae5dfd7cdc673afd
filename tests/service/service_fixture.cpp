#include "service_fixture.h"

#include <signal.h>

#include "support/periods.h"

namespace brinmoor::testing {

void ServiceTest::SetUp() {
  server_ = std::make_unique<DevServerProcess>();
  ASSERT_TRUE(server_->ok()) << server_->startError();
  std::filesystem::create_directories(home());
  std::filesystem::create_directories(dataDir());
}

void ServiceTest::StartProgram() {
  for (int attempt = 0; attempt < 3; ++attempt) {
    // The settings are written only together with a new port, so a later change of
    // httpTimeoutSeconds_ does not reach a restart that keeps its port. periods_ is passed anew at
    // each start.
    if (port_ == 0) {
      port_ = FreeLoopbackPort();
      ASSERT_GT(port_, 0);
      WriteFile(dataDir() + "/settings.json", Json{{"port", port_},
                                                   {"remotePollingSeconds", 1},
                                                   {"httpTimeoutSeconds", httpTimeoutSeconds_}}
                                                  .dump());
    }
    ProgramOptions options;
    options.program = ProgramProcess::BuiltProgram("brinmoor-sync");
    options.args = {"-skipTray"};
    options.env = {{"HOME", home()},
                   {"XDG_CONFIG_HOME", dir_.Join("config")},
                   {"XDG_CONFIG_DIRS", dir_.Join("system")},
                   {"TZ", "UTC"}};
    options.env.merge(PeriodsEnvironment(periods_));
    program_ = std::make_unique<ProgramProcess>(options);
    ASSERT_EQ(program_->startError(), "");
    // An early exit also ends the wait, so a program that dies at once does not cost the whole
    // deadline; the check after it tells the two outcomes apart.
    bool answered = Eventually([&] {
      if (program_->Wait(std::chrono::milliseconds(0))) return true;
      return Call("GET", "/profile/").status == 200;
    });
    if (answered && !program_->Wait(std::chrono::milliseconds(0))) return;
    // Another process may have taken the port meanwhile: choose again.
    ASSERT_TRUE(program_->Wait(kDeadline)) << "the program neither served nor ended";
    // Zero makes the next attempt pick another port and rewrite the settings.
    port_ = 0;
  }
  FAIL() << "the program did not serve: " << program_->Stderr();
}

void ServiceTest::TearDown() {
  if (HasFailure() && program_) std::cerr << "program's standard error:\n" << program_->Stderr();
}

ExitStatus ServiceTest::StopProgram() {
  program_->Signal(SIGINT);
  std::optional<ExitStatus> status = program_->Wait(kDeadline);
  EXPECT_TRUE(status.has_value()) << "the program did not end on an interrupt";
  return status.value_or(ExitStatus{});
}

HttpAnswer ServiceTest::Call(const std::string& method, const std::string& target,
                             const std::string& body) {
  HttpCall call;
  call.method = method;
  call.target = target;
  call.body = body;
  call.bearer = apiToken();
  return SendHttp(port_, call);
}

HttpAnswer ServiceTest::Get(const std::string& path, const Json& input) {
  return Call("GET", path + "?" + QueryEncode(input.dump()));
}

Json ServiceTest::Body(const HttpAnswer& answer) {
  // With exceptions off, malformed text gives a discarded value whose is_object() is false, so
  // callers test that before reading members.
  return Json::parse(answer.body, nullptr, false);
}

Json ServiceTest::Credentials() const {
  return Json{{"url", server_->baseUrl()},
              {"user", server_->user()},
              {"password", server_->password()},
              {"token", ""}};
}

Json ServiceTest::ProfileInput(const std::string& name, const std::string& localPath,
                               const std::string& remotePath, bool active) const {
  // The id is left empty for CreateProfile, which returns the one in the answer; a record put
  // straight into the store needs its own.
  return Json{{"name", name},
              {"direction", 0},
              {"conflictResolution", 0},
              {"ignore", Json::array()},
              {"conflictDurationSeconds", 0},
              {"localPath", localPath},
              {"remotePath", remotePath},
              {"id", ""},
              {"active", active},
              {"client", Credentials()}};
}

std::string ServiceTest::CreateProfile(const Json& input) {
  HttpAnswer answer = Call("POST", "/profile/", input.dump());
  Json body = Body(answer);
  EXPECT_EQ(answer.status, 200) << answer.body;
  if (!body.is_object() || !body.contains("data")) return "";
  return body["data"].value("id", "");
}

std::string ServiceTest::StatusWord(const std::string& id) {
  Json body = Body(Get("/profile/status/", Json{{"id", id}}));
  if (!body.is_object()) return "";
  // The outer status tells whether the call succeeded, the one inside data is the profile's word:
  // {"status":"success","data":{"status":"Stopped"}} gives "Stopped".
  if (body.value("status", "") != "success") return body.value("message", "");
  return body["data"].value("status", "");
}

std::filesystem::path ServiceTest::localFolder(const std::string& name) const {
  std::filesystem::path folder = dir_.path() / "local" / name;
  // Parents are created too, so "m/in" also makes "m".
  std::filesystem::create_directories(folder);
  return folder;
}

}  // namespace brinmoor::testing
