// Profiles that cannot start, through the real program: a stored profile whose server is down
// when the program starts is started once the server is back, and the log says so once; a
// server that accepts and never answers holds up neither the page nor the other profiles; the
// state of each profile on the status interface, and the refusals of the user's word on
// deletions when no profile waits for it; profiles over one tree that an older program stored.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>

#include "datastore/store.h"
#include "forwarder.h"
#include "service_fixture.h"

namespace brinmoor::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

// Checks how profiles behave at start-up and on the status interface, talking to the running
// program over HTTP. Status, State and LogTexts turn a failed call into a null or empty value, so
// tests can poll them inside Eventually until the wanted value appears. Store instead writes the
// program's store file directly and must run before StartProgram. In two of the tests a Forwarder
// gives the profile one lasting address while the server behind it goes away.
class Restart : public ServiceTest {
 protected:
  // The status object of the profile (null on failure).
  Json Status(const std::string& id) {
    // Two fields are called status: the outer one says whether the call succeeded, the one inside
    // data is the profile's own word. is_object() comes first because value() throws on anything
    // else, such as a body that did not parse.
    Json body = Body(Get("/profile/status/", Json{{"id", id}}));
    return body.is_object() && body.value("status", "") == "success" ? body["data"] : Json();
  }

  std::string State(const std::string& id) {
    Json status = Status(id);
    return status.is_object() ? status.value("state", "") : "";
  }

  // The activity log's newest page, newest first.
  std::vector<std::string> LogTexts() {
    std::vector<std::string> texts;
    Json body = Body(Call("GET", "/log/"));
    // On this non-const value, operator[] adds a null for a missing key, so is_array() also covers
    // an answer without data.
    if (!body.is_object() || !body["data"].is_array()) return texts;
    for (const Json& entry : body["data"]) texts.push_back(entry.value("log", ""));
    return texts;
  }

  // Writes profile records into the store before the program opens it; their secrets plain, as
  // an older program stored them.
  void Store(const std::vector<Json>& records) {
    Result<std::shared_ptr<datastore::Store>> store = datastore::Store::Open(storeFile());
    ASSERT_TRUE(store.ok()) << store.status().text();
    for (const Json& record : records) {
      // The record's own id is the key, so callers fill in the id first.
      ASSERT_TRUE((*store)->Put(datastore::kProfiles, record.value("id", ""), record.dump()).ok());
    }
    // Closed here, and checked, so that the test has let go of the file before the program opens
    // it.
    ASSERT_TRUE((*store)->Close().ok());
  }
};

TEST_F(Restart, AStoredProfileWhoseServerIsDownAtStartStartsOnceTheServerIsBack) {
  // The profile reaches its server through a fixed address, so the server can go and come back.
  Forwarder address;
  ASSERT_GT(address.port(), 0);
  address.Point(server_->port());
  const std::string url = "http://127.0.0.1:" + std::to_string(address.port());
  std::filesystem::create_directories(server_->root() / "R");
  const std::filesystem::path folder = localFolder("docs");
  StartProgram();
  Json input = ProfileInput("docs", folder.string(), "/v1/file/R");
  input["client"]["url"] = url;
  const std::string id = CreateProfile(input);
  // The id is the local folder, an underscore, the URL and the remote path, so it contains the
  // forwarder's port. It stays valid when a second server takes over below.
  ASSERT_EQ(id, folder.string() + "_" + url + "/v1/file/R");
  EXPECT_TRUE(Eventually([&] { return StatusWord(id) == "Synchronized"; }));
  EXPECT_EQ(State(id), "running");
  EXPECT_EQ(StopProgram().code, 1);

  address.Point(0);
  server_->Stop();
  // The program is stopped too, so no running profile can notice this file; it has to be found
  // after the next start.
  WriteFile(folder / "meanwhile.txt", "written while the server was away");
  StartProgram();
  // StartProgram returns once the web interface answers, which may be before the profile's first
  // try has failed, hence the wait.
  EXPECT_TRUE(Eventually([&] { return State(id) == "retrying"; })) << Status(id);
  Json retrying = Status(id);
  EXPECT_EQ(retrying.value("status", ""), "Synchronized") << "the status word stays as it was";
  EXPECT_THAT(retrying.value("detail", ""), StartsWith("Error accessing the remote sync path: "));
  // The whole text must match: the eight characters after the T hold 07:08:09 and leave no room
  // for a fraction of a second.
  EXPECT_THAT(retrying.value("nextTry", ""),
              MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:]{8}(Z|[+-][0-9]{2}:[0-9]{2})"));
  // Tried again and again with a growing wait, and logged once.
  std::set<std::string> tries;
  // The lambda collects while it polls. Three different nextTry texts mean the time was renewed at
  // least twice; the texts carry whole seconds, so tries due within the same second count once.
  EXPECT_TRUE(Eventually([&] {
    Json status = Status(id);
    if (status.is_object() && status.contains("nextTry")) tries.insert(status.value("nextTry", ""));
    return tries.size() >= 3;
  }));
  int logged = 0;
  // Each match adds 1. By now at least three due times were seen, so an entry for each failed try
  // would give more than 1.
  for (const std::string& text : LogTexts()) logged += text.starts_with("Error starting profile: ");
  EXPECT_EQ(logged, 1);

  DevServerProcess::Options back;
  // The new server works over the old one's folder, so R is already there for the profile.
  back.root = server_->root();
  DevServerProcess again(back);
  ASSERT_TRUE(again.ok()) << again.startError();
  // Only the forwarder learns the new server's port; the profile's record and id stay as they
  // were.
  address.Point(again.port());
  EXPECT_TRUE(Eventually([&] { return State(id) == "running"; })) << Status(id);
  EXPECT_FALSE(Status(id).contains("nextTry"));
  // The start synchronises what changed meanwhile.
  const std::filesystem::path uploaded = again.root() / "R" / "meanwhile.txt";
  // The content is compared as well, since a file can exist before all of it is written.
  EXPECT_TRUE(Eventually([&] {
    return std::filesystem::exists(uploaded) &&
           ReadFile(uploaded) == "written while the server was away";
  }));
  // The front entry is the newest, so the start must be logged after the error of the failed
  // tries.
  EXPECT_TRUE(Eventually([&] {
    std::vector<std::string> texts = LogTexts();
    return !texts.empty() && texts.front() == "Sync profile docs started";
  }));
  EXPECT_EQ(StopProgram().code, 1);
}

TEST_F(Restart, AProfileIsSwitchedOffWhileItsServerIsAway) {
  Forwarder address;
  ASSERT_GT(address.port(), 0);
  address.Point(server_->port());
  std::filesystem::create_directories(server_->root() / "R");
  StartProgram();
  Json input = ProfileInput("away", localFolder("away").string(), "/v1/file/R");
  input["client"]["url"] = "http://127.0.0.1:" + std::to_string(address.port());
  const std::string id = CreateProfile(input);
  ASSERT_FALSE(id.empty());
  EXPECT_TRUE(Eventually([&] { return State(id) == "running"; }));

  address.Point(0);
  server_->Stop();
  Json record = Body(Get("/profile/", Json{{"id", id}}))["data"];
  record["name"] = "renamed while away";
  // The record is still active, so saving it needs the remote path, and the rename is refused with
  // the reason.
  HttpAnswer refused = Call("PUT", "/profile/", record.dump());
  EXPECT_EQ(refused.status, 500);
  EXPECT_THAT(Body(refused).value("message", ""),
              StartsWith("Error accessing the remote sync path: "));
  // The same record, now inactive, is accepted together with its new name although the server is
  // still away.
  record["active"] = false;
  HttpAnswer off = Call("PUT", "/profile/", record.dump());
  EXPECT_EQ(off.body, R"({"status":"success"})");
  // Read once without waiting: the state must be inactive by the time the PUT has answered, while
  // the status word may follow later.
  EXPECT_EQ(State(id), "inactive");
  EXPECT_TRUE(Eventually([&] { return StatusWord(id) == "Stopped"; })) << StatusWord(id);
  Json stored = Body(Get("/profile/", Json{{"id", id}}))["data"];
  EXPECT_EQ(stored.value("name", ""), "renamed while away");
  // The fallback is true, so a record without the key fails too.
  EXPECT_FALSE(stored.value("active", true));
}

TEST_F(Restart, StartUpServesBeforeAnyProfileStartsWhenAServerHangs) {
  // A server that takes connections and never answers, and requests without a time-out.
  httpTimeoutSeconds_ = 0;
  // Nothing calls accept(): the kernel completes connections into the listen queue, so the program
  // can connect but gets no answer. The time-out above must be set before StartProgram, which
  // writes it into the settings. SOCK_CLOEXEC keeps the program from inheriting the socket.
  int silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr = LoopbackAddress(0);
  socklen_t length = sizeof addr;
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(silent, 64), 0);
  // Binding to port 0 let the kernel choose; this call writes the chosen port into addr in network
  // byte order, hence ntohs below.
  ASSERT_EQ(::getsockname(silent, reinterpret_cast<sockaddr*>(&addr), &length), 0);
  const std::string silentUrl = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));

  std::filesystem::create_directories(server_->root() / "R");
  // The hanging one comes first in the store's order.
  const std::filesystem::path hung = localFolder("a-hung");
  const std::filesystem::path good = localFolder("b-good");
  WriteFile(good / "g.txt", "good");
  Json hungRecord = ProfileInput("hung", hung.string(), "/v1/file/R");
  hungRecord["client"]["url"] = silentUrl;
  // Built by hand in the form the program gives its ids. It begins with the local path, so a-hung
  // sorts before b-good.
  hungRecord["id"] = hung.string() + "_" + silentUrl + "/v1/file/R";
  Json goodRecord = ProfileInput("good", good.string(), "/v1/file/R");
  goodRecord["id"] = good.string() + "_" + server_->baseUrl() + "/v1/file/R";
  Store({hungRecord, goodRecord});

  StartProgram();
  EXPECT_TRUE(Eventually([&] {
    const std::filesystem::path file = server_->root() / "R" / "g.txt";
    return std::filesystem::exists(file) && ReadFile(file) == "good";
  })) << "a profile waits for another profile's server";
  EXPECT_EQ(State(goodRecord["id"]), "running");
  // The connection is neither refused nor timed out, so the profile stays at starting and does not
  // turn to retrying.
  EXPECT_EQ(State(hungRecord["id"]), "starting");
  // The silent socket is closed only after this, since closing it earlier would end the very wait
  // being tested.
  EXPECT_EQ(StopProgram().code, 1) << "a start waiting on a server holds up the end";
  ::close(silent);
}

TEST_F(Restart, StatesOfAllProfilesAndTheUsersWordRefusedUnlessAProfileWaitsForIt) {
  StartProgram();
  std::filesystem::create_directories(server_->root() / "R");
  const std::string running =
      CreateProfile(ProfileInput("running", localFolder("on").string(), "/v1/file/R"));
  const std::string off =
      CreateProfile(ProfileInput("off", localFolder("off").string(), "/v1/file/R", false));
  ASSERT_FALSE(running.empty());
  ASSERT_FALSE(off.empty());
  EXPECT_TRUE(Eventually([&] { return State(running) == "running"; })) << Status(running);

  Json states = Body(Call("GET", "/profile/states/"));
  ASSERT_EQ(states.value("status", ""), "success") << states;
  EXPECT_EQ(states["data"].size(), 2u) << states;
  EXPECT_EQ(states["data"][running].value("state", ""), "running");
  // The fallback differs from the expected empty text, so a missing detail fails; -1 does the same
  // for count below.
  EXPECT_EQ(states["data"][running].value("detail", "?"), "");
  EXPECT_EQ(states["data"][off].value("state", ""), "inactive");
  EXPECT_EQ(states["data"][off].value("status", ""), "Stopped");
  EXPECT_EQ(states["data"][off].value("count", -1), 0);

  struct Row {
    const char* name;
    std::string body;
    std::string message;
  };
  // A running profile sent the action delete gets the message about the action, not the one about
  // waiting, so the action is checked first.
  const Row rows[] = {
      {"no input", "", "No ID specified. You must specify a profile ID."},
      {"an id of blanks", R"({"id":"  ","action":"continue"})",
       "No ID specified. You must specify a profile ID."},
      {"another action", Json{{"id", running}, {"action", "delete"}}.dump(),
       R"(The action must be "continue" or "restore")"},
      {"an unknown id", R"({"id":"nothing","action":"restore"})", "Value not found"},
      {"a running profile", Json{{"id", running}, {"action", "continue"}}.dump(),
       "This sync profile is not waiting for a confirmation"},
      {"an inactive profile", Json{{"id", off}, {"action", "restore"}}.dump(),
       "This sync profile is not waiting for a confirmation"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    HttpAnswer answer = Call("POST", "/profile/deletions/", row.body);
    EXPECT_EQ(answer.status, 500);
    Json body = Body(answer);
    EXPECT_EQ(body.value("status", ""), "error") << answer.body;
    EXPECT_EQ(body.value("message", ""), row.message);
  }
  EXPECT_EQ(Call("GET", "/profile/deletions/").status, 404);

  // Secret and body equal those of the running profile's row, which gets 500, so the 403 here
  // comes from the Origin header.
  HttpCall foreign;
  foreign.method = "POST";
  foreign.target = "/profile/deletions/";
  foreign.headers = {{"Origin", "http://evil.example"}};
  foreign.body = Json{{"id", running}, {"action", "continue"}}.dump();
  foreign.bearer = apiToken();
  EXPECT_EQ(SendHttp(port_, foreign).status, 403);
  EXPECT_EQ(State(running), "running");
}

// A store written by an older program may hold active profiles over one tree. Of three chained
// by overlaps (B's local folder holds A's, C's server folder lies inside B's, A and C apart) the
// program runs A and C, since B does not run, and B says which one it waits for. With A switched
// off B waits for C, which runs on; with C switched off too B runs at once, and C cannot be
// switched on over it.
TEST_F(Restart, OfThreeStoredProfilesChainedByOverlapsAllButTheMiddleOneRun) {
  // Only a save can let B start within the test.
  periods_.firstRestart = std::chrono::hours(1);
  std::filesystem::create_directories(server_->root() / "RA");
  std::filesystem::create_directories(server_->root() / "RB" / "sub");
  const std::filesystem::path bLocal = localFolder("m");
  WriteFile(bLocal / "b.txt", "B's own");
  auto record = [&](const char* name, const std::filesystem::path& local,
                    const std::string& remote) {
    Json stored = ProfileInput(name, local.string(), remote);
    stored["id"] = local.string() + "_" + server_->baseUrl() + remote;
    return stored;
  };
  const Json a = record("A", localFolder("m/in"), "/v1/file/RA");
  const Json b = record("B", bLocal, "/v1/file/RB");
  const Json c = record("C", localFolder("z"), "/v1/file/RB/sub");
  const std::string aId = a["id"];
  const std::string bId = b["id"];
  const std::string cId = c["id"];
  ASSERT_LT(aId, bId) << "the store's order";
  ASSERT_LT(bId, cId) << "the store's order";
  Store({a, b, c});
  auto waitsFor = [](const std::string& name) {
    return "These folders overlap with the sync profile " + name +
           ": two profiles syncing one tree would undo each other's changes";
  };
  auto switched = [&](const std::string& id, bool active) {
    Json stored = Body(Get("/profile/", Json{{"id", id}}))["data"];
    stored["active"] = active;
    return Call("PUT", "/profile/", stored.dump());
  };

  StartProgram();
  EXPECT_TRUE(Eventually([&] { return State(aId) == "running"; })) << Status(aId);
  EXPECT_TRUE(Eventually([&] { return State(cId) == "running"; })) << Status(cId);
  EXPECT_TRUE(Eventually([&] {
    return State(bId) == "retrying" && Status(bId).value("detail", "") == waitsFor("A");
  })) << Status(bId);

  EXPECT_EQ(switched(aId, false).body, R"({"status":"success"})");
  EXPECT_TRUE(Eventually([&] {
    return State(bId) == "retrying" && Status(bId).value("detail", "") == waitsFor("C");
  })) << Status(bId);
  EXPECT_EQ(State(cId), "running");

  EXPECT_EQ(switched(cId, false).body, R"({"status":"success"})");
  EXPECT_TRUE(Eventually([&] { return State(bId) == "running"; })) << Status(bId);
  const std::filesystem::path uploaded = server_->root() / "RB" / "b.txt";
  EXPECT_TRUE(Eventually([&] {
    return std::filesystem::exists(uploaded) && ReadFile(uploaded) == "B's own";
  })) << "B does not synchronise";

  HttpAnswer refused = switched(cId, true);
  EXPECT_EQ(refused.status, 400);
  Json answer = Body(refused);
  EXPECT_EQ(answer.value("status", ""), "fail") << refused.body;
  EXPECT_EQ(answer.value("message", ""), waitsFor("B"));
  EXPECT_EQ(answer.value("data", Json::object()).value("field", ""), "remotePath");
  EXPECT_EQ(State(cId), "inactive");
  EXPECT_EQ(State(bId), "running");
  EXPECT_EQ(StopProgram().code, 1);
}

}  // namespace
}  // namespace brinmoor::testing
