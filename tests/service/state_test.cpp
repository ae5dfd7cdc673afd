// The state each profile's row shows, through the real program against the stand-in server: a
// server that stops, one that stops answering, credentials the server no longer takes, a
// conflict moved aside, a burst of deletions held for the user's word, and the progress of a
// large first sync. "synchronized" must never be said while a local change is not on the server.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "service_fixture.h"

namespace brinmoor::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Fixture for tests that follow a profile by asking the program for its state again and again.
// Tests that stop and restart the server call ServerOnFixedPort before StartProgram; the others
// use the server_ already in place. SyncedProfile then gives them a profile known to be in step,
// and StateOf and Sync read what the program says from there on.
class ProfileState : public ServiceTest {
 protected:
  // The profile's object in /profile/states/ (null when the call fails or it is missing).
  Json StateOf(const std::string& id) {
    Json body = Body(Call("GET", "/profile/states/"));
    if (!body.is_object() || body.value("status", "") != "success") return Json();
    // Indexing a non-const object adds a missing "data" as null, so an answer without it falls
    // through to the null result. `data` refers into the local body, but the function returns a
    // copy, which outlives it.
    const Json& data = body["data"];
    return data.is_object() && data.contains(id) ? data[id] : Json();
  }

  // Gives an empty string when there is no state. A polling predicate can then compare the word
  // directly, and a failed call counts as "not there yet".
  std::string Sync(const std::string& id) {
    Json state = StateOf(id);
    return state.is_object() ? state.value("sync", "") : "";
  }

  // Runs the stand-in server on a port that stays the same across restarts of it.
  void ServerOnFixedPort(const std::string& password = "correct horse battery") {
    DevServerProcess::Options options;
    // The first call picks a free port and later calls reuse the remembered one, so the address
    // the program was given stays valid across a restart.
    options.port = fixedPort_ != 0 ? fixedPort_ : FreeLoopbackPort();
    options.password = password;
    options.root = root_.path();
    // The new server starts before the assignment destroys the old object. A server still running
    // on the same port would hold it, so call Stop() before calling this a second time.
    server_ = std::make_unique<DevServerProcess>(options);
    // An ASSERT in a helper leaves only the helper, not the test that called it. The port below is
    // therefore remembered only for a server that did start.
    ASSERT_TRUE(server_->ok()) << server_->startError();
    fixedPort_ = server_->port();
  }

  // A profile over the local folder `name` and the server folder R, synchronised once.
  std::string SyncedProfile(const std::string& name, Json changes = Json::object()) {
    // Does nothing when R already exists, so a test may fill the folder before calling this.
    std::filesystem::create_directories(server_->root() / "R");
    Json input = ProfileInput(name, localFolder(name).string(), "/v1/file/R");
    // Entries in `changes` replace or extend the default input, key by key.
    for (auto& [key, value] : changes.items()) input[key] = value;
    const std::string id = CreateProfile(input);
    EXPECT_FALSE(id.empty());
    EXPECT_TRUE(Eventually([&] { return Sync(id) == "synchronized"; })) << StateOf(id);
    return id;
  }

  // The folder given to each server that ServerOnFixedPort starts. It belongs to the fixture, not
  // to the server object, so files synchronised before a restart are still there after it.
  TempDir root_;
  // 0 until the first server has started on a port.
  int fixedPort_ = 0;
};

TEST_F(ProfileState, AStoppedServerIsUnreachableAndNeverInStepWhileFilesWait) {
  ServerOnFixedPort();
  StartProgram();
  const std::string id = SyncedProfile("docs");
  Json inStep = StateOf(id);
  EXPECT_TRUE(inStep.contains("lastInStep")) << inStep;
  EXPECT_FALSE(inStep.contains("progress")) << inStep;
  // The default of -1 makes a missing failedCount fail the check, where a default of 0 would let
  // it pass unnoticed.
  EXPECT_EQ(inStep.value("failedCount", -1), 0);

  // Stopping comes before the writes, so none of the three files can reach the server before it is
  // gone.
  server_->Stop();
  const std::filesystem::path folder = localFolder("docs");
  for (const char* name : {"a.txt", "b.txt", "c.txt"}) WriteFile(folder / name, name);
  // Each polled word is kept, so that the whole sequence can be judged afterwards and not just the
  // last state.
  std::vector<std::string> seen;
  EXPECT_TRUE(Eventually([&] {
    seen.push_back(Sync(id));
    return seen.back() == "unreachable";
  })) << StateOf(id);
  Json away = StateOf(id);
  EXPECT_THAT(away.value("reason", ""), StartsWith("Nothing answers at this address"));
  EXPECT_FALSE(away.value("details", "").empty()) << "the raw cause stays available";
  // Once the program has seen the files, never in step as long as they are not on the server.
  for (int look = 0; look < 20; ++look) seen.push_back(Sync(id));
  // Leading "synchronized" words date from before the program noticed the files and are allowed.
  // With synchronized, syncing, unreachable, for example, the check starts at the second word, and
  // any later "synchronized" fails.
  auto noticed = std::find_if(seen.begin(), seen.end(),
                              [](const std::string& word) { return word != "synchronized"; });
  for (auto word = noticed; word != seen.end(); ++word) EXPECT_NE(*word, "synchronized");

  // Same port, password and folder as before, so the running program can reconnect without any
  // change to its profile.
  ServerOnFixedPort();
  EXPECT_TRUE(Eventually([&] {
    // The word must be read before the files are looked at. In the other order a file could arrive
    // between the two looks, and a correct "synchronized" would then be reported as too early.
    const std::string word = Sync(id);
    const bool uploaded = std::filesystem::exists(server_->root() / "R" / "a.txt") &&
                          std::filesystem::exists(server_->root() / "R" / "b.txt") &&
                          std::filesystem::exists(server_->root() / "R" / "c.txt");
    // Checked on each poll: a single premature "synchronized" fails the test even if a later poll
    // finds everything in order.
    EXPECT_TRUE(word != "synchronized" || uploaded) << "in step before the files were sent";
    return word == "synchronized" && uploaded;
  })) << StateOf(id);
  Json back = StateOf(id);
  EXPECT_FALSE(back.contains("reason")) << back;
  EXPECT_EQ(back.value("failedCount", -1), 0) << back;
  // 1 is the exit code these tests expect when the program is stopped, not a sign of failure.
  EXPECT_EQ(StopProgram().code, 1);
}

TEST_F(ProfileState, AServerThatStopsAnsweringOrRefusesTheCredentialsIsUnreachable) {
  // Set before StartProgram. Two seconds is far below the 30-second delay injected later, so the
  // program gives up long before an answer comes.
  httpTimeoutSeconds_ = 2;
  ServerOnFixedPort();
  StartProgram();
  const std::string id = SyncedProfile("docs");

  // Every request is held far longer than the program waits for an answer.
  ASSERT_TRUE(server_->InjectFault("*", "/", 1000, DevServerProcess::FaultAction::kDelay, 0,
                                   std::chrono::seconds(30)));
  WriteFile(localFolder("docs") / "late.txt", "late");
  EXPECT_TRUE(Eventually([&] { return Sync(id) == "unreachable"; })) << StateOf(id);
  EXPECT_THAT(StateOf(id).value("reason", ""), StartsWith("The server did not answer in time"));
  // Also releases the requests still being held, so the next phase does not begin behind old
  // delays.
  ASSERT_TRUE(server_->ClearFaults());

  // The same server and port, with another password.
  server_->Stop();
  ServerOnFixedPort("another password");
  EXPECT_TRUE(Eventually([&] {
    // Both values come from one answer. The word alone would prove nothing here, since the profile
    // was already unreachable from the timeout; the reason shows that the refusal has been
    // noticed.
    Json state = StateOf(id);
    return state.value("sync", "") == "unreachable" &&
           state.value("reason", "") == "The server refused this user name or password";
  })) << StateOf(id);
  EXPECT_EQ(StopProgram().code, 1);
}

TEST_F(ProfileState, AServerThatStopsAnsweringIsUnreachableWithNoTimeOutSet) {
  httpTimeoutSeconds_ = 0;
  // The stall limit lies beyond the wait below: only the limit on a small request's wait for
  // its answer can say the server is away.
  periods_.stall = std::chrono::minutes(5);
  // One second against a ten-minute hold: this limit runs out long before the server would answer.
  periods_.answer = std::chrono::seconds(1);
  ServerOnFixedPort();
  StartProgram();
  const std::string id = SyncedProfile("docs");

  ASSERT_TRUE(server_->InjectFault("*", "/", 1000, DevServerProcess::FaultAction::kDelay, 0,
                                   std::chrono::minutes(10)));
  EXPECT_TRUE(Eventually([&] { return Sync(id) == "unreachable"; })) << StateOf(id);
  EXPECT_THAT(StateOf(id).value("reason", ""), StartsWith("The server did not answer in time"));
  ASSERT_TRUE(server_->ClearFaults());
  // Clearing the faults must be enough for recovery: neither the program nor the server is
  // restarted.
  EXPECT_TRUE(Eventually([&] { return Sync(id) == "synchronized"; })) << StateOf(id);
  EXPECT_EQ(StopProgram().code, 1);
}

TEST_F(ProfileState, AConflictIsListedWithTheCopyMovedAside) {
  StartProgram();
  // The two versions below are about 30 seconds apart, well within the 3600 seconds set here.
  const std::string id =
      SyncedProfile("docs", Json{{"conflictResolution", 1}, {"conflictDurationSeconds", 3600}});
  const std::filesystem::path local = localFolder("docs") / "c.txt";
  const std::filesystem::path remote = server_->root() / "R" / "c.txt";
  // Both sides changed the file, the server's version half a minute before the local one.
  WriteFile(remote, "server version");
  // Writing stamps the file with the current time, so the older time has to be set afterwards.
  // This makes the server's copy the older one, and it is the "remote" side that is expected to be
  // moved aside.
  std::filesystem::last_write_time(
      remote, std::filesystem::file_time_type::clock::now() - std::chrono::seconds(30));
  WriteFile(local, "local version");
  EXPECT_TRUE(Eventually([&] {
    Json state = StateOf(id);
    // The lookup adds a null to this local copy when "conflicts" is absent; null is not an array,
    // so the poll goes on.
    return state.is_object() && state["conflicts"].is_array() && !state["conflicts"].empty();
  })) << StateOf(id);
  Json conflict = StateOf(id)["conflicts"][0];
  EXPECT_EQ(conflict.value("path", ""), "/c.txt");
  EXPECT_EQ(conflict.value("side", ""), "remote");
  EXPECT_THAT(conflict.value("movedTo", ""), StartsWith("/c"));
  EXPECT_THAT(conflict.value("movedTo", ""), ::testing::EndsWith(".txt"));
  // Needed besides the two checks above, because the unchanged name "/c.txt" also begins with "/c"
  // and ends with ".txt".
  EXPECT_NE(conflict.value("movedTo", ""), "/c.txt");
  EXPECT_FALSE(conflict.value("time", "").empty());
  EXPECT_EQ(StopProgram().code, 1);
}

TEST_F(ProfileState, ABurstOfDeletionsWaitsForConfirmation) {
  StartProgram();
  const std::filesystem::path folder = localFolder("docs");
  // Written before the profile exists, so the first synchronisation has to upload all 30.
  for (int i = 0; i < 30; ++i) WriteFile(folder / ("f" + std::to_string(i) + ".txt"), "x");
  const std::string id = SyncedProfile("docs");
  EXPECT_TRUE(Eventually([&] {
    return std::filesystem::exists(server_->root() / "R" / "f29.txt") && Sync(id) == "synchronized";
  }));
  // Removes f0 to f24, 25 of the 30 files, and leaves f25 to f29 in place.
  for (int i = 0; i < 25; ++i) std::filesystem::remove(folder / ("f" + std::to_string(i) + ".txt"));
  std::vector<std::string> seen;
  EXPECT_TRUE(Eventually([&] {
    seen.push_back(Sync(id));
    return seen.back() == "awaitingConfirmation";
  })) << StateOf(id);
  // Once the program has seen the deletions, it never says it is in step on the way to asking,
  // not even while the paused profile is being stopped.
  auto noticed = std::find_if(seen.begin(), seen.end(),
                              [](const std::string& word) { return word != "synchronized"; });
  for (auto word = noticed; word != seen.end(); ++word) {
    EXPECT_NE(*word, "synchronized") << "deletions were held";
  }
  EXPECT_THAT(StateOf(id).value("reason", ""), HasSubstr("waits for your confirmation"));
  EXPECT_EQ(StopProgram().code, 1);
}

TEST_F(ProfileState, ALargeFirstSyncShowsWhatIsLeftAndTheCurrentFile) {
  std::filesystem::create_directories(server_->root() / "R");
  // 40 files of 256 KiB make 10,485,760 bytes, the upper bound for bytesLeft below.
  constexpr int kFiles = 40;
  for (int i = 0; i < kFiles; ++i) {
    WriteFile(server_->root() / "R" / ("big" + std::to_string(i) + ".bin"),
              std::string(256 * 1024, static_cast<char>('a' + i % 26)));
  }
  // Each download waits a little, so the first sync lasts long enough to be watched.
  ASSERT_TRUE(server_->InjectFault("GET", "/v1/file/R/", kFiles,
                                   DevServerProcess::FaultAction::kDelay, 0,
                                   std::chrono::milliseconds(150)));
  // The program starts only after the files and the delay rule are in place, so the first
  // downloads are slowed too. Served one after another, 40 waits of 150 ms would take 6 seconds.
  StartProgram();
  const std::string id =
      CreateProfile(ProfileInput("big", localFolder("big").string(), "/v1/file/R"));
  ASSERT_FALSE(id.empty());
  Json during;
  EXPECT_TRUE(Eventually([&] {
    Json state = StateOf(id);
    if (state.value("sync", "") == "syncing" && state.contains("progress") &&
        !state["progress"].value("currentFile", "").empty()) {
      // Keeps the very answer that met the conditions; a later request might find the progress
      // gone.
      during = state;
      return true;
    }
    return false;
  })) << StateOf(id);
  // After a failed wait `during` is still null, and reading values from it would throw, so the
  // checks are skipped.
  if (during.is_object()) {
    const Json& progress = during["progress"];
    EXPECT_GT(progress.value("filesLeft", 0), 0) << progress;
    EXPECT_LE(progress.value("filesLeft", 0), kFiles + 1) << progress;
    EXPECT_GT(progress.value("bytesLeft", 0), 0) << progress;
    EXPECT_LE(progress.value("bytesLeft", 0), kFiles * 256 * 1024) << progress;
    EXPECT_THAT(progress.value("currentFile", ""), StartsWith("/big"));
    EXPECT_TRUE(progress.contains("bytesPerSecond")) << progress;
  }
  EXPECT_TRUE(Eventually([&] {
    std::size_t files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(localFolder("big"))) {
      // The comparison adds 1 or 0, so entries with another extension do not count towards the 40.
      files += entry.path().extension() == ".bin";
    }
    return files == kFiles && Sync(id) == "synchronized";
  })) << StateOf(id);
  Json done = StateOf(id);
  EXPECT_TRUE(done.contains("lastInStep")) << done;
  EXPECT_FALSE(done.contains("progress")) << done;
  EXPECT_EQ(StopProgram().code, 1);
}

}  // namespace
}  // namespace brinmoor::testing

namespace brinmoor::testing {
namespace {

// Adds calls that change or check something to the state polling it inherits. Tests send a request
// through Post, check the answer, and where the effect comes later, wait for it with Sync or a
// look at the files.
class ProfileActions : public ProfileState {
 protected:
  // The status, the message and the data of an answer.
  struct Answer {
    int code = 0;
    std::string status;
    std::string message;
    // Stays null when the answer has no data, so an absent "data" and an explicit null look the
    // same to a test.
    Json data;
  };
  Answer Post(const std::string& path, const Json& body, const std::string& method = "POST") {
    HttpAnswer answer = Call(method, path, body.dump());
    Json parsed = Body(answer);
    Answer out;
    out.code = answer.status;
    // Without a JSON object only the HTTP code is filled in. The empty status then fails a test's
    // comparison instead of throwing here.
    if (!parsed.is_object()) return out;
    out.status = parsed.value("status", "");
    out.message = parsed.value("message", "");
    if (parsed.contains("data")) out.data = parsed["data"];
    return out;
  }
};

TEST_F(ProfileActions, PatternsAreCheckedWithTheProgramsOwnRules) {
  StartProgram();
  // The first two patterns are plain expressions. The third is a lookahead, which many regex
  // dialects accept but this program must refuse; the fourth lacks its closing parenthesis.
  struct Row {
    const char* pattern;
    bool accepted;
  } rows[] = {{"\\.tmp$", true}, {"^~", true}, {"(?=foo)bar", false}, {"(unbalanced", false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.pattern);
    Answer answer = Post("/pattern/check/", Json{{"pattern", row.pattern}});
    if (row.accepted) {
      EXPECT_EQ(answer.code, 200);
      EXPECT_EQ(answer.status, "success");
      EXPECT_TRUE(answer.data.is_null());
    } else {
      EXPECT_EQ(answer.code, 400);
      EXPECT_EQ(answer.status, "fail");
      EXPECT_THAT(answer.message, StartsWith("Invalid Regular expression: "));
      // The extra parentheses keep the braces together as one macro argument, since the
      // preprocessor would split at the comma inside them.
      EXPECT_EQ(answer.data, (Json{{"field", "ignore"}}));
    }
  }
}

TEST_F(ProfileActions, PauseResumeSyncNowAndRetryNow) {
  StartProgram();
  const std::string id = SyncedProfile("docs");
  EXPECT_EQ(Post("/profile/", Json{{"id", id}, {"active", false}}, "PATCH").status, "success");
  EXPECT_TRUE(Eventually([&] { return Sync(id) == "paused"; })) << StateOf(id);
  Answer paused = Post("/profile/sync-now/", Json{{"id", id}});
  EXPECT_EQ(paused.status, "error");
  EXPECT_EQ(paused.message, "This sync profile is paused: resume it to synchronise it");

  // A file the monitor never reports (written while paused) is found by "Sync now".
  WriteFile(localFolder("docs") / "while-paused.txt", "x");
  // Resuming alone has to bring the file up: no sync-now is sent between this request and the
  // check that while-paused.txt is on the server.
  EXPECT_EQ(Post("/profile/", Json{{"id", id}, {"active", true}}, "PATCH").status, "success");
  EXPECT_TRUE(Eventually([&] { return Sync(id) == "synchronized"; })) << StateOf(id);
  EXPECT_TRUE(std::filesystem::exists(server_->root() / "R" / "while-paused.txt"));
  // A file added on the server is found at once by a rescan, without waiting for a poll.
  WriteFile(server_->root() / "R" / "from-server.txt", "y");
  // The answer carries no result of the rescan, so the download is waited for separately.
  Answer now = Post("/profile/sync-now/", Json{{"id", id}});
  EXPECT_EQ(now.status, "success");
  EXPECT_TRUE(now.data.is_null());
  EXPECT_TRUE(
      Eventually([&] { return std::filesystem::exists(localFolder("docs") / "from-server.txt"); }));
  EXPECT_EQ(Post("/profile/retry-now/", Json{{"id", id}}).status, "success");

  struct Row {
    const char* name;
    std::string path;
    Json body;
    std::string message;
  } refusals[] = {
      {"sync-now without id", "/profile/sync-now/", Json::object(),
       "No ID specified. You must specify a profile ID."},
      {"retry-now of an unknown id", "/profile/retry-now/", Json{{"id", "nothing"}},
       "Value not found"},
      {"patch without active", "/profile/", Json{{"id", id}},
       "active must be given as true or false"},
  };
  for (const Row& row : refusals) {
    SCOPED_TRACE(row.name);
    // The path decides the method: /profile/ gets PATCH and the two action paths get POST.
    Answer answer = Post(row.path, row.body, row.path == "/profile/" ? "PATCH" : "POST");
    EXPECT_NE(answer.status, "success");
    EXPECT_EQ(answer.message, row.message);
  }
  EXPECT_EQ(StopProgram().code, 1);
}

TEST_F(ProfileActions, OverlappingFoldersAreRefusedAtTheirField) {
  StartProgram();
  std::filesystem::create_directories(server_->root() / "R" / "sub");
  std::filesystem::create_directories(server_->root() / "S");
  const std::filesystem::path outer = localFolder("L");
  std::filesystem::create_directories(outer / "sub");
  ASSERT_FALSE(CreateProfile(ProfileInput("outer", outer.string(), "/v1/file/R")).empty());
  const std::string overlap =
      "These folders overlap with the sync profile outer: two profiles syncing one tree would "
      "undo each other's changes";
  // The outer profile joins L with R. When both sides overlap, as in the first row, the local
  // field is the one named; remotePath is expected only where the local folder is clear of L.
  struct Row {
    const char* name;
    std::string local;
    std::string remote;
    std::string field;
  } rows[] = {
      {"both nested", (outer / "sub").string(), "/v1/file/R/sub", "localPath"},
      {"a local folder inside", (outer / "sub").string(), "/v1/file/S", "localPath"},
      {"a local folder around", localFolder("").string(), "/v1/file/S", "localPath"},
      {"a server folder inside", localFolder("other").string(), "/v1/file/R/sub", "remotePath"},
      {"the server folder around", localFolder("other").string(), "/v1/file/", "remotePath"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Answer answer = Post("/profile/", ProfileInput("inner", row.local, row.remote));
    EXPECT_EQ(answer.code, 400);
    EXPECT_EQ(answer.status, "fail");
    EXPECT_EQ(answer.message, overlap);
    EXPECT_EQ(answer.data, (Json{{"field", row.field}}));
  }
  // Beside it, or paused, is fine.
  EXPECT_FALSE(
      CreateProfile(ProfileInput("beside", localFolder("M").string(), "/v1/file/S")).empty());
  // The same nested folders as in the first refused row, but with the last argument false, so
  // being inactive is what makes them acceptable.
  Answer paused =
      Post("/profile/", ProfileInput("paused", (outer / "sub").string(), "/v1/file/R/sub", false));
  EXPECT_EQ(paused.status, "success");
  // Validation failures name their field too.
  Json unnamed = ProfileInput("", localFolder("N").string(), "/v1/file/S");
  // Server folder S already belongs to the profile "beside", yet the answer must be about the
  // name: a missing name is reported ahead of an overlap.
  Answer noName = Post("/profile/", unnamed);
  EXPECT_EQ(noName.message, "No Name specified for this Sync Profile");
  EXPECT_EQ(noName.data, (Json{{"field", "name"}}));
  EXPECT_EQ(StopProgram().code, 1);
}

}  // namespace
}  // namespace brinmoor::testing
