// A profile's life through the real program: created, synchronised, renamed, moved to another
// folder, switched off and deleted over HTTP; its secrets kept out of the store file; stored
// profiles started again at the next start, a broken one written to the activity log; and the
// program's end while it still works.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "datastore/store.h"
#include "service_fixture.h"

namespace brinmoor::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

class ProfileLife : public ServiceTest {
 protected:
  // The record stored under `id`, through the interface.
  Json Fetch(const std::string& id) {
    Json body = Body(Get("/profile/", Json{{"id", id}}));
    return body.is_object() && body.contains("data") ? body["data"] : Json();
  }

  // Whether the server's folder holds `name` with `content`.
  bool OnServer(const std::filesystem::path& relative, const std::string& content) {
    const std::filesystem::path file = server_->root() / relative;
    return std::filesystem::exists(file) && ReadFile(file) == content;
  }

  Json LogEntries() {
    Json body = Body(Call("GET", "/log/"));
    return body.is_object() && body.contains("data") ? body["data"] : Json::array();
  }
};

TEST_F(ProfileLife, CreateSyncRenameMoveSwitchOffAndDelete) {
  StartProgram();
  std::filesystem::create_directories(server_->root() / "R");
  const std::filesystem::path first = localFolder("first");
  const std::filesystem::path second = localFolder("second");
  WriteFile(first / "a.txt", "alpha");
  // The first upload is held up, so the profile is seen while it synchronises.
  ASSERT_TRUE(server_->InjectFault("POST", "/v1/file/R", 1, DevServerProcess::FaultAction::kDelay,
                                   0, 1500ms));

  Json input = ProfileInput("photos", first.string(), "/v1/file/R");
  input["id"] = "an id of the caller's";
  const std::string id = CreateProfile(input);
  ASSERT_EQ(id, first.string() + "_" + server_->baseUrl() + "/v1/file/R");
  EXPECT_TRUE(Eventually([&] { return StatusWord(id) == "Syncing"; })) << StatusWord(id);
  EXPECT_TRUE(Eventually([&] { return OnServer("R/a.txt", "alpha"); }));
  EXPECT_TRUE(Eventually([&] { return StatusWord(id) == "Synchronized"; })) << StatusWord(id);

  // A new name keeps the identity; the instance started now carries the changes.
  Json record = Fetch(id);
  ASSERT_TRUE(record.is_object());
  record["name"] = "pictures";
  HttpAnswer renamed = Call("PUT", "/profile/", record.dump());
  EXPECT_EQ(renamed.body, R"({"status":"success"})");
  EXPECT_EQ(Fetch(id).value("name", ""), "pictures");
  WriteFile(first / "b.txt", "beta");
  EXPECT_TRUE(Eventually([&] { return OnServer("R/b.txt", "beta"); }));

  // Another local folder is another identity: the old record and its instance go.
  record = Fetch(id);
  record["localPath"] = second.string();
  EXPECT_EQ(Call("PUT", "/profile/", record.dump()).status, 200);
  const std::string movedId = second.string() + "_" + server_->baseUrl() + "/v1/file/R";
  EXPECT_EQ(Body(Get("/profile/", Json{{"id", id}})).value("message", ""), "Value not found");
  EXPECT_EQ(Fetch(movedId).value("name", ""), "pictures");
  WriteFile(first / "c.txt", "left behind");
  WriteFile(second / "d.txt", "delta");
  EXPECT_TRUE(Eventually([&] { return OnServer("R/d.txt", "delta"); }));
  EXPECT_FALSE(std::filesystem::exists(server_->root() / "R/c.txt"))
      << "the instance of the old folder still synchronises";
  EXPECT_TRUE(Eventually([&] { return StatusWord(movedId) == "Synchronized"; }));

  // Switched off: the routing ends and the status says so.
  record = Fetch(movedId);
  record["active"] = false;
  EXPECT_EQ(Call("PUT", "/profile/", record.dump()).status, 200);
  EXPECT_TRUE(Eventually([&] { return StatusWord(movedId) == "Stopped"; })) << StatusWord(movedId);

  HttpAnswer deleted = Call("DELETE", "/profile/", Fetch(movedId).dump());
  EXPECT_EQ(deleted.body, R"({"status":"success"})");
  EXPECT_EQ(StatusWord(movedId), "Value not found");
  EXPECT_EQ(Call("GET", "/profile/").body, R"({"status":"success","data":null})");
}

TEST_F(ProfileLife, SecretsStayOutOfTheStoreFileAndComeBackAfterARestart) {
  StartProgram();
  std::filesystem::create_directories(server_->root() / "R");
  Json token = Body(Call("POST", "/remote/token/", Json{{"client", Credentials()}}.dump()));
  const std::string tokenText = token["data"].value("token", "");
  ASSERT_FALSE(tokenText.empty()) << token;

  const std::string withPassword =
      CreateProfile(ProfileInput("password", localFolder("p").string(), "/v1/file/R"));
  // A server folder of its own: two active profiles over one tree are refused.
  std::filesystem::create_directories(server_->root() / "T");
  Json byToken = ProfileInput("token", localFolder("t").string(), "/v1/file/T");
  byToken["client"]["password"] = "";
  byToken["client"]["token"] = tokenText;
  const std::string withToken = CreateProfile(byToken);
  ASSERT_FALSE(withPassword.empty());
  ASSERT_FALSE(withToken.empty());
  EXPECT_EQ(StopProgram().code, 1);

  const std::string stored = ReadFile(storeFile());
  ASSERT_FALSE(stored.empty());
  EXPECT_EQ(stored.find(server_->password()), std::string::npos) << "a password in the clear";
  EXPECT_EQ(stored.find(tokenText), std::string::npos) << "a token in the clear";
  struct stat key {};
  ASSERT_EQ(::stat((dataDir() + "/sync.key").c_str(), &key), 0);
  EXPECT_EQ(key.st_mode & 0777, 0600u) << "only the user may read the key";

  // A record stored with a plain secret (as before secrets were protected) is read as it is.
  // A server folder of its own: of two stored profiles over one tree, only one runs.
  const std::filesystem::path plainFolder = localFolder("plain");
  WriteFile(plainFolder / "plain.txt", "plain");
  std::filesystem::create_directories(server_->root() / "P");
  const std::string plainId = plainFolder.string() + "_" + server_->baseUrl() + "/v1/file/P";
  {
    Result<std::shared_ptr<datastore::Store>> store = datastore::Store::Open(storeFile());
    ASSERT_TRUE(store.ok()) << store.status().text();
    Json plain = ProfileInput("plain", plainFolder.string(), "/v1/file/P");
    plain["id"] = plainId;
    ASSERT_TRUE((*store)->Put(datastore::kProfiles, plainId, plain.dump()).ok());
    ASSERT_TRUE((*store)->Close().ok());
  }

  StartProgram();
  EXPECT_EQ(Fetch(withPassword)["client"].value("password", ""), server_->password());
  Json tokenClient = Fetch(withToken)["client"];
  EXPECT_EQ(tokenClient.value("token", ""), tokenText);
  EXPECT_EQ(tokenClient.value("password", "?"), "");
  EXPECT_EQ(Fetch(plainId)["client"].value("password", ""), server_->password());
  // The stored profiles started again, the plain one too.
  EXPECT_TRUE(Eventually([&] { return OnServer("P/plain.txt", "plain"); }));
}

TEST_F(ProfileLife, AProfileThatCannotStartIsLoggedAndTheOthersRun) {
  StartProgram();
  std::filesystem::create_directories(server_->root() / "R");
  std::filesystem::create_directories(server_->root() / "D");
  const std::filesystem::path good = localFolder("good");
  const std::filesystem::path doomed = localFolder("doomed");
  ASSERT_FALSE(CreateProfile(ProfileInput("good", good.string(), "/v1/file/R")).empty());
  // A server folder of its own: two active profiles over one tree are refused.
  ASSERT_FALSE(CreateProfile(ProfileInput("doomed", doomed.string(), "/v1/file/D")).empty());
  EXPECT_EQ(StopProgram().code, 1);
  std::filesystem::remove_all(doomed);
  WriteFile(good / "g.txt", "good");

  StartProgram();
  EXPECT_TRUE(Eventually([&] { return OnServer("R/g.txt", "good"); }));
  Json entries = LogEntries();
  ASSERT_TRUE(entries.is_array());
  ASSERT_FALSE(entries.empty()) << entries;
  EXPECT_EQ(entries[0].value("type", ""), "Both");
  EXPECT_EQ(entries[0].value("log", ""), "Error starting profile: Local sync path does not exist!");
  EXPECT_EQ(entries[0].value("profile", ""), "doomed") << "the entry names its profile";
  EXPECT_EQ(entries[0].value("count", 0), 1);
  // Deleting it needs neither its folder nor a running instance.
  const std::string doomedId = doomed.string() + "_" + server_->baseUrl() + "/v1/file/D";
  EXPECT_EQ(Call("DELETE", "/profile/", Json{{"id", doomedId}}.dump()).status, 200);
  EXPECT_EQ(StatusWord(doomedId), "Value not found");
}

TEST_F(ProfileLife, ATakenPortEndsTheProgramThroughHalt) {
  const int taken = FreeLoopbackPort();
  int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(taken));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  WriteFile(dataDir() + "/settings.json", Json{{"port", taken}}.dump());

  ProgramOptions options;
  options.program = ProgramProcess::BuiltProgram("brinmoor-sync");
  options.args = {"-skipTray"};
  options.env = {{"HOME", home()}, {"XDG_CONFIG_HOME", dir_.Join("config")}};
  ProgramProcess p(options);
  std::optional<ExitStatus> status = p.Wait(kDeadline);
  ::close(holder);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->code, 1);
  EXPECT_EQ(p.Stderr(),
            "listen tcp 127.0.0.1:" + std::to_string(taken) + ": bind: Address already in use\n");
}

TEST_F(ProfileLife, AnInterruptWhileRetriesGoOnEndsTheProgramAtOnce) {
  StartProgram();
  std::filesystem::create_directories(server_->root() / "R");
  const std::filesystem::path folder = localFolder("busy");
  ASSERT_FALSE(CreateProfile(ProfileInput("busy", folder.string(), "/v1/file/R")).empty());
  // Every upload fails, so the changes go to the retry queue; then the server goes away, so
  // each retry writes to the activity log.
  ASSERT_TRUE(server_->InjectFault("POST", "/v1/file/R", 1000,
                                   DevServerProcess::FaultAction::kStatus, 500));
  for (int i = 0; i < 2; ++i) WriteFile(folder / ("f" + std::to_string(i) + ".txt"), "x");
  EXPECT_TRUE(Eventually([&] {
    Json entries = LogEntries();
    return entries.is_array() && !entries.empty();
  }));
  server_->Stop();

  program_->Signal(SIGINT);
  std::optional<ExitStatus> status = program_->Wait(kDeadline);
  ASSERT_TRUE(status.has_value()) << "the end was held up";
  EXPECT_TRUE(status->exited) << "killed by signal " << status->signal;
  EXPECT_EQ(status->code, 1);
  EXPECT_THAT(program_->Stderr(), StartsWith("Brinmoor-Sync shutting down\n"));
}

}  // namespace
}  // namespace brinmoor::testing
