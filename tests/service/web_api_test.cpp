// The local web interface of the real program over loopback: the route and method rules, the
// decoding of inputs, the forms of the envelopes, every endpoint's error texts, and the refusal
// of requests that come from elsewhere.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "service_fixture.h"

namespace brinmoor::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Sends HTTP requests to the running program and compares status, headers and envelope with what
// each endpoint should give. SetUp starts the program afresh for each test. Three helpers take
// answers apart: Data expects 200 and "success", ErrorMessage 500 and "error", ConnectFailed 400
// and "fail"; on a mismatch they record a failure and the test goes on. Many tables hold the
// answers themselves, so those requests are sent in row order while the table is built, before the
// loop looks at the first one.
class WebApi : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    // A fatal failure in the base SetUp only returns from that function, so it has to be asked for
    // here before the program is started on a half-built fixture.
    if (HasFatalFailure()) return;
    StartProgram();
  }

  // The message of an "error" answer, after checking its form.
  std::string ErrorMessage(const HttpAnswer& answer) {
    EXPECT_EQ(answer.status, 500) << answer.body << answer.error;
    Json body = Body(answer);
    EXPECT_TRUE(body.is_object()) << answer.body;
    // EXPECT lets the function go on, and value() throws on anything but an object, so a body of
    // another form ends here with an empty message.
    if (!body.is_object()) return "";
    EXPECT_EQ(body.value("status", ""), "error");
    // An error about one field of the input names it, and says nothing else.
    if (body.contains("data")) {
      EXPECT_TRUE(body["data"].is_object() && body["data"].size() == 1 &&
                  body["data"].contains("field"))
          << answer.body;
    }
    return body.value("message", "");
  }

  // The plain message and the raw cause of a failed request to the server.
  struct ConnectFailure {
    std::string message;
    std::string details;
  };
  // For requests the program accepted but the server behind it did not fulfil. The form is a
  // "fail" whose message is in plain words and whose data.details holds the raw cause; if data is
  // missing both texts come back empty.
  ConnectFailure ConnectFailed(const HttpAnswer& answer) {
    EXPECT_EQ(answer.status, 400) << answer.body << answer.error;
    Json body = Body(answer);
    EXPECT_TRUE(body.is_object() && body.value("status", "") == "fail") << answer.body;
    if (!body.is_object() || !body.contains("data") || !body["data"].is_object()) return {};
    return {body.value("message", ""), body["data"].value("details", "")};
  }

  Json Data(const HttpAnswer& answer) {
    EXPECT_EQ(answer.status, 200) << answer.body << answer.error;
    Json body = Body(answer);
    EXPECT_TRUE(body.is_object() && body.value("status", "") == "success") << answer.body;
    // A missing "data" and a null one both come back as null, which is why the test of the
    // envelopes compares raw bodies instead.
    return body.is_object() && body.contains("data") ? body["data"] : Json();
  }
};

TEST_F(WebApi, MethodsAndPathsFollowTheRouteTable) {
  struct Row {
    const char* method;
    std::string target;
    int status;
    std::string location;  // for 301
  };
  // A method that a route does not take gives 404, not 405. Paths without their final slash, or
  // with dots or doubled slashes, are redirected to the cleaned form, as /log/../profile/ is to
  // /profile/, and the query is carried over exactly as it was sent, still percent-encoded.
  const Row rows[] = {
      {"HEAD", "/", 404, ""},
      {"PUT", "/log/", 404, ""},
      {"POST", "/", 404, ""},
      {"GET", "/remote/token/", 404, ""},
      {"OPTIONS", "/profile/", 404, ""},
      {"GET", "/profile", 301, "/profile/"},
      {"DELETE", "/profile", 301, "/profile/"},
      {"GET", "/local/root", 301, "/local/root/"},
      {"GET", "/profile?%7B%7D", 301, "/profile/?%7B%7D"},
      {"GET", "/profile/./status/", 301, "/profile/status/"},
      {"GET", "/log/../profile/", 301, "/profile/"},
      {"GET", "//profile//status/", 301, "/profile/status/"},
      {"GET", "/no-such-file", 404, ""},
      {"GET", "/log/", 200, ""},
      {"GET", "/local/root/", 200, ""},
      {"GET", "/index.html", 200, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.method) + " " + row.target);
    HttpAnswer answer = Call(row.method, row.target);
    ASSERT_EQ(answer.status, row.status) << answer.body << answer.error;
    if (row.status == 301) {
      EXPECT_EQ(answer.header("location"), row.location);
    }
    // An answer to HEAD carries no body, so there is no text to compare for it.
    if (row.status == 404 && std::string(row.method) != "HEAD") {
      EXPECT_EQ(answer.body, "404 page not found\n");
      EXPECT_EQ(answer.header("content-type"), "text/plain; charset=utf-8");
    }
  }
  // The longest pattern wins: "/local/root/" is not the folder listing of "/local/".
  EXPECT_EQ(Data(Call("GET", "/local/root/")), Json(home()));
}

TEST_F(WebApi, EnvelopesTellNoDataFromEmptyListsAndNull) {
  // No profile exists yet in this test, and that is told as null, while a log page past the end is
  // an empty list. The comparison is made on the raw text because parsing would hide the order of
  // the members and the escapes.
  HttpAnswer none = Call("GET", "/profile/");
  EXPECT_EQ(none.body, R"({"status":"success","data":null})");
  EXPECT_EQ(none.header("content-type"), "application/json");
  EXPECT_EQ(none.header("cache-control"), "no-cache");

  HttpAnswer emptyPage = Get("/log/", Json{{"page", 7}});
  EXPECT_EQ(emptyPage.body, R"({"status":"success","data":[]})");

  HttpAnswer error = Get("/remote/", Json{{"dirPath", "  "}});
  EXPECT_EQ(error.status, 500);
  // The whole body is compared, so this also shows that an error which belongs to no field has no
  // "data" member at all.
  EXPECT_EQ(error.body, R"({"status":"error","message":"Invalid path!"})");

  // Markup characters never reach the browser as such.
  std::filesystem::path root = localFolder("markup");
  std::filesystem::create_directories(root / "<b>&co");
  HttpAnswer listing = Get("/local/", Json{{"dirPath", root.string()}});
  // The doubled backslashes stand for the six-character escapes as they travel in the body. Once
  // parsed they are the real characters again, as the comparison with the folder's true name below
  // shows, so a client loses nothing.
  EXPECT_THAT(listing.body, HasSubstr("\\u003cb\\u003e\\u0026co"));
  EXPECT_EQ(listing.body.find('<'), std::string::npos) << listing.body;
  EXPECT_EQ(Data(listing), Json::array({(root / "<b>&co").string()}));
}

TEST_F(WebApi, InputsAreDecodedFromTheBodyOrTheRawQuery) {
  std::filesystem::path root = localFolder("decoding");
  // Two sibling folders with differently named children show which one was opened: "/a+b" is read
  // as "a b" and lists blank, while "/a%2Bb" is read as "a+b" and lists plus.
  std::filesystem::create_directories(root / "a b" / "blank");
  std::filesystem::create_directories(root / "a+b" / "plus");
  const std::string base = root.string();

  // A "+" in the raw query reads as a blank; a percent-encoded plus reads as "+".
  EXPECT_EQ(Data(Call("GET", "/local/?{\"dirPath\":\"" + base + "/a+b\"}")),
            Json::array({base + "/a b/blank"}));
  EXPECT_EQ(Data(Call("GET", "/local/?{\"dirPath\":\"" + base + "/a%2Bb\"}")),
            Json::array({base + "/a+b/plus"}));
  // Keys match without regard to letter case; unknown keys are ignored.
  EXPECT_EQ(ErrorMessage(Get("/profile/", Json{{"ID", "no such id"}, {"other", 1}})),
            "Value not found");
  EXPECT_EQ(ErrorMessage(Get("/local/", Json{{"DIRPATH", base + "/missing"}})),
            "Path does not exist!");

  struct Row {
    const char* name;
    HttpAnswer answer;
    std::string message;  // exact, or the start when `prefix`
    bool prefix;
  };
  const Row rows[] = {
      {"query that does not decode", Call("GET", "/local/?%zz"), "invalid URL escape \"%zz\"",
       false},
      {"malformed JSON", Call("POST", "/profile/", "{\"name\":"), "json: ", true},
      {"wrong type", Call("POST", "/profile/", R"({"direction":"both"})"), "json: ", true},
      {"not an object", Call("PUT", "/profile/", "[1]"), "json: ", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::string message = ErrorMessage(row.answer);
    // Only the start is fixed for JSON errors, as the rest depends on the input; the check after
    // the loop adds that a value of the wrong type has its key named in the message.
    if (row.prefix) {
      EXPECT_THAT(message, StartsWith(row.message));
    } else {
      EXPECT_EQ(message, row.message);
    }
  }
  EXPECT_THAT(ErrorMessage(Call("POST", "/profile/", R"({"direction":"both"})")),
              HasSubstr("direction"));
}

TEST_F(WebApi, LocalFolderListings) {
  std::filesystem::path root = localFolder("tree");
  std::filesystem::create_directories(root / "only-files");
  WriteFile(root / "only-files" / "a.txt", "a");
  std::filesystem::create_directories(root / "mixed" / ".hidden");
  std::filesystem::create_directories(root / "mixed" / "shown");
  WriteFile(root / "mixed" / "b.txt", "b");

  EXPECT_EQ(Data(Call("GET", "/local/root/")), Json(home()));
  EXPECT_EQ(ErrorMessage(Call("GET", "/local/")), "Path does not exist!");
  EXPECT_EQ(ErrorMessage(Get("/local/", Json{{"dirPath", (root / "only-files/a.txt").string()}})),
            "Path is not a directory!");
  // A folder that holds only files gives an empty list, not null and not an error.
  EXPECT_EQ(Data(Get("/local/", Json{{"dirPath", (root / "only-files").string()}})), Json::array());
  Json mixed = Data(Get("/local/", Json{{"dirPath", (root / "mixed").string()}}));
  ASSERT_TRUE(mixed.is_array());
  std::vector<std::string> listed = mixed.get<std::vector<std::string>>();
  // Folders whose names start with a dot are listed and files are not. The order is left open,
  // since the listing promises none here.
  EXPECT_THAT(listed, ::testing::UnorderedElementsAre((root / "mixed/.hidden").string(),
                                                      (root / "mixed/shown").string()));
}

TEST_F(WebApi, RemoteFolderListingsAndConnectionChecks) {
  std::filesystem::create_directories(server_->root() / "docs" / "sub");
  std::filesystem::create_directories(server_->root() / "docs" / "50% #1");
  WriteFile(server_->root() / "docs" / "file.txt", "f");

  const std::string noClient =
      "Invalid input to retrieve a remote file.  You must provide a url, username, and "
      "password/token.";
  const std::string noSecret =
      "Invalid input to retrieve a remote file.  You must provide a password or a token.";
  // This input has no password key at all, while the copy below has one with an empty text. The
  // program tells the two apart: a missing secret is its own error, an empty one is sent on for
  // the server to judge.
  Json urlAndUser{{"url", server_->baseUrl()}, {"user", server_->user()}};
  Json emptyPassword = urlAndUser;
  emptyPassword["password"] = "";

  struct Row {
    const char* name;
    Json input;
    std::string message;
  };
  const Row rootRows[] = {
      {"no client", Json::object(), noClient},
      {"no user", Json{{"client", {{"url", server_->baseUrl()}, {"password", "x"}}}}, noClient},
      {"neither password nor token", Json{{"client", urlAndUser}}, noSecret},
  };
  for (const Row& row : rootRows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(ErrorMessage(Get("/remote/root/", row.input)), row.message);
  }
  // An empty password passes the checks; the server then refuses it, in plain words.
  ConnectFailure refused = ConnectFailed(Get("/remote/root/", Json{{"client", emptyPassword}}));
  EXPECT_EQ(refused.message, "The server refused this user name or password");
  EXPECT_THAT(refused.details, HasSubstr("Invalid user and / or password"));
  EXPECT_EQ(Data(Get("/remote/root/", Json{{"client", Credentials()}})), Json("/v1/file/"));

  // The first row gives neither a usable path nor a client and still gets the path's message,
  // which fixes the order of the two checks.
  const Row listRows[] = {
      {"blank path, checked before the client", Json{{"dirPath", " \t"}}, "Invalid path!"},
      {"missing folder", Json{{"dirPath", "/v1/file/nothing"}, {"client", Credentials()}},
       "Path does not exist!"},
      {"a file", Json{{"dirPath", "/v1/file/docs/file.txt"}, {"client", Credentials()}},
       "Path is not a directory!"},
      {"no secret", Json{{"dirPath", "/v1/file/docs"}, {"client", urlAndUser}}, noSecret},
  };
  for (const Row& row : listRows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(ErrorMessage(Get("/remote/", row.input)), row.message);
  }
  Json listed =
      Data(Get("/remote/", Json{{"dirPath", "/v1/file/docs"}, {"client", Credentials()}}));
  ASSERT_TRUE(listed.is_array()) << listed;
  // In a URL "%" starts an escape and "#" a fragment, so "50% #1" comes back intact only if names
  // are encoded and decoded properly on the way.
  EXPECT_THAT(listed.get<std::vector<std::string>>(),
              ::testing::UnorderedElementsAre("/v1/file/docs/sub", "/v1/file/docs/50% #1"));

  // A server that fails while listing is an error, never an empty list.
  ASSERT_TRUE(server_->InjectFault("GET", "/v1/properties/file/docs/", 1,
                                   DevServerProcess::FaultAction::kStatus, 500));
  ConnectFailure failed =
      ConnectFailed(Get("/remote/", Json{{"dirPath", "/v1/file/docs"}, {"client", Credentials()}}));
  EXPECT_EQ(failed.message, "The server failed to handle the request: see its own log");
  EXPECT_THAT(failed.details, HasSubstr("Injected fault"));
}

TEST_F(WebApi, TokensAreNamedAfterTheProgram) {
  struct Row {
    const char* name;
    Json input;
    std::string tokenName;
  };
  // Whether a name is given decides the form, not whether it holds text: without the key the token
  // is plain "Brinmoor-Sync", and with an empty name the colon and blank are still added.
  const Row rows[] = {
      {"no name", Json{{"client", Credentials()}}, "Brinmoor-Sync"},
      {"a name", Json{{"name", "laptop"}, {"client", Credentials()}}, "Brinmoor-Sync: laptop"},
      {"an empty name", Json{{"name", ""}, {"client", Credentials()}}, "Brinmoor-Sync: "},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Json token = Data(Call("POST", "/remote/token/", row.input.dump()));
    ASSERT_TRUE(token.is_object()) << token;
    EXPECT_EQ(token.value("name", ""), row.tokenName);
    EXPECT_FALSE(token.value("token", "").empty());
  }
  Json urlAndUser{{"url", server_->baseUrl()}, {"user", server_->user()}};
  EXPECT_EQ(ErrorMessage(Call("POST", "/remote/token/", Json{{"client", urlAndUser}}.dump())),
            "Invalid input to retrieve a remote file.  You must provide a password or a token.");
  Json wrong = Credentials();
  wrong["password"] = "wrong";
  ConnectFailure refused =
      ConnectFailed(Call("POST", "/remote/token/", Json{{"client", wrong}}.dump()));
  EXPECT_EQ(refused.message, "The server refused this user name or password");
  EXPECT_THAT(refused.details, HasSubstr("Invalid user and / or password"));
}

TEST_F(WebApi, ProfileAndLogEndpointErrors) {
  std::filesystem::create_directories(server_->root() / "R");
  const std::string local = localFolder("errors").string();
  // This profile is what several rows below rest on: the repeated pair of locations, the id with a
  // blank after it, and the listing at the end.
  const std::string id = CreateProfile(ProfileInput("first", local, "/v1/file/R"));
  ASSERT_FALSE(id.empty());

  struct Row {
    const char* name;
    HttpAnswer answer;
    std::string message;
  };
  Json missingLocal = ProfileInput("x", local + "/gone", "/v1/file/R");
  Json missingRemote = ProfileInput("x", local, "/v1/file/gone");
  // The bad inputs also fix the order of the checks. This one repeats the two locations of the
  // stored profile, and missingLocal lies inside its local folder, yet each is reported for its
  // own fault and not as a duplicate or an overlap.
  Json badDirection = ProfileInput("x", local, "/v1/file/R");
  badDirection["direction"] = 3;
  const Row rows[] = {
      {"delete without id", Call("DELETE", "/profile/"),
       "No ID specified. You must specify a profile ID."},
      {"delete of blanks", Call("DELETE", "/profile/", R"({"id":"  "})"),
       "No ID specified. You must specify a profile ID."},
      {"status without id", Call("GET", "/profile/status/"),
       "No ID specified. You must specify a profile ID when getting a status."},
      {"status of an unknown id", Get("/profile/status/", Json{{"id", "nothing"}}),
       "Value not found"},
      {"id with a trailing blank", Get("/profile/", Json{{"id", id + " "}}), "Value not found"},
      {"delete of an unknown id", Call("DELETE", "/profile/", R"({"id":"nothing"})"),
       "Value not found"},
      {"same two locations again",
       Call("POST", "/profile/", ProfileInput("second", local, "/v1/file/R").dump()),
       "A profile syncing these two locations already exist!"},
      {"direction 3", Call("POST", "/profile/", badDirection.dump()),
       "Invalid sync profile direction"},
      {"local folder missing", Call("POST", "/profile/", missingLocal.dump()),
       "Local sync path does not exist!"},
      {"remote folder missing", Call("POST", "/profile/", missingRemote.dump()),
       "Remote sync path does not exist!"},
      {"log page of a wrong type", Call("GET", "/log/?{\"page\":\"one\"}"), ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::string message = ErrorMessage(row.answer);
    // An empty expected message marks the row where only the "json: " prefix is checked.
    if (row.message.empty()) {
      EXPECT_THAT(message, StartsWith("json: "));
    } else {
      EXPECT_EQ(message, row.message);
    }
  }
  // A list of blanks is no id: every profile is listed.
  Json listed = Data(Get("/profile/", Json{{"id", "   "}}));
  ASSERT_TRUE(listed.is_array());
  // One entry means that the stored profile is still there and that none of the refused posts
  // added another.
  EXPECT_EQ(listed.size(), 1u);
}

TEST_F(WebApi, RequestsFromElsewhereAreRefused) {
  const std::string own = std::to_string(port_);
  // Takes the neighbouring port as one that is not the program's own. At 65535 it steps down
  // instead, because 65536 is not a port number.
  const std::string other = std::to_string(port_ == 65535 ? port_ - 1 : port_ + 1);
  struct Row {
    const char* name;
    HttpCall call;
    int status;
  };
  auto call = [this](std::string method, std::string host,
                     std::vector<std::pair<std::string, std::string>> headers = {},
                     std::string body = "") {
    HttpCall c;
    // The API token is sent with each of these calls, so a 403 comes from the Host or the Origin
    // and not from a missing token.
    c.bearer = apiToken();
    c.method = std::move(method);
    c.target = "/profile/";
    c.host = std::move(host);
    c.headers = std::move(headers);
    c.body = std::move(body);
    return c;
  };
  const std::string create = R"({"name":"from elsewhere"})";
  const Row rows[] = {
      {"own address", call("GET", "127.0.0.1:" + own), 200},
      {"own name, any letter case", call("GET", "LocalHost:" + own), 200},
      {"a rebound name", call("GET", "evil.example:" + own), 403},
      {"another port", call("GET", "localhost:" + other), 403},
      {"no port", call("GET", "localhost"), 403},
      {"no Host", call("GET", "-"), 403},
      {"a read from another origin",
       call("GET", "localhost:" + own, {{"Origin", "http://evil.example"}}), 200},
      {"a write from another site",
       call("POST", "localhost:" + own, {{"Origin", "http://evil.example"}}, create), 403},
      {"a write from an opaque origin",
       call("POST", "localhost:" + own, {{"Origin", "null"}}, create), 403},
      {"a write from another port",
       call("DELETE", "localhost:" + own, {{"Origin", "http://localhost:" + other}}, "{}"), 403},
      {"a write from the page",
       call("POST", "localhost:" + own, {{"Origin", "http://127.0.0.1:" + own}}, create), 500},
      {"a write without an origin", call("POST", "127.0.0.1:" + own, {}, create), 500},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    HttpAnswer answer = SendHttp(port_, row.call);
    EXPECT_EQ(answer.status, row.status) << answer.body << answer.error;
    // A write that passes both checks reaches the validation of the profile, and since its body
    // holds only a name it ends with this message. The 500 thus proves that the request was let
    // in, without storing a profile that later rows would meet.
    if (row.status == 500) {
      EXPECT_EQ(Body(answer).value("message", ""), "Local path not set") << answer.body;
    }
  }
}

TEST_F(WebApi, InputsOutOfRangeOrNotWhatTheyClaimAreRefusedWith400NamingTheField) {
  const std::filesystem::path root = localFolder("claims");
  std::filesystem::create_directories(root);
  std::filesystem::create_directories(server_->root() / "R");
  // Starts from an input that would be accepted and applies a single change, so a refusal can only
  // be due to that change.
  auto profile = [&](const std::function<void(Json&)>& change) {
    Json input = ProfileInput("claims", root.string(), "/v1/file/R");
    change(input);
    return Call("POST", "/profile/", input.dump());
  };
  using namespace std::string_literals;
  struct Row {
    const char* name;
    HttpAnswer answer;
    std::string field;  // a text the message must hold
  };
  // A year is 365 * 24 * 3600 = 31536000 seconds, so 31536001 is the first value over. 9300000000
  // seconds are 9.3e18 nanoseconds, more than a signed 64-bit integer holds (about 9.22e18), so
  // the range has to be checked before any such conversion. The s suffix makes a std::string that
  // keeps the text after the NUL; a plain literal would be cut off there.
  const Row rows[] = {
      {"negative conflict window", profile([](Json& p) { p["conflictDurationSeconds"] = -1; }),
       "conflictDurationSeconds"},
      {"conflict window over a year",
       profile([](Json& p) { p["conflictDurationSeconds"] = 31536001; }),
       "conflictDurationSeconds"},
      {"conflict window past nanoseconds",
       profile([](Json& p) { p["conflictDurationSeconds"] = 9300000000LL; }),
       "conflictDurationSeconds"},
      {"NUL in localPath", profile([&](Json& p) { p["localPath"] = root.string() + "/Sync\0x"s; }),
       "localPath"},
      {"line end in localPath", profile([&](Json& p) { p["localPath"] = root.string() + "/a\nb"; }),
       "localPath"},
      {"NUL in remotePath", profile([](Json& p) { p["remotePath"] = "/v1/file/R\0x"s; }),
       "remotePath"},
      {"relative localPath", profile([](Json& p) { p["localPath"] = "claims"; }), "localPath"},
      {"remotePath outside the file tree",
       profile([](Json& p) { p["remotePath"] = "/v1/properties/file/R"; }), "remotePath"},
      {"NUL in a local dirPath", Get("/local/", Json{{"dirPath", root.string() + "\0x"s}}),
       "dirPath"},
      {"relative local dirPath", Get("/local/", Json{{"dirPath", "claims"}}), "dirPath"},
      {"NUL in a server dirPath",
       Get("/remote/", Json{{"dirPath", "/v1/file/R\0x"s}, {"client", Credentials()}}), "dirPath"},
      {"POST without a body", Call("POST", "/profile/"), "body"},
      {"PUT without a body", Call("PUT", "/profile/"), "body"},
      {"PATCH without a length", Call("PATCH", "/profile/"), "body"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.answer.status, 400) << row.answer.body << row.answer.error;
    Json body = Body(row.answer);
    EXPECT_EQ(body.value("status", ""), "fail") << row.answer.body;
    EXPECT_THAT(body.value("message", ""), HasSubstr(row.field));
  }
  EXPECT_EQ(Call("GET", "/profile/").body, R"({"status":"success","data":null})")
      << "nothing refused was stored";

  // The edges of the ranges are taken.
  for (std::int64_t seconds : {0LL, 31536000LL}) {
    HttpAnswer taken = profile([&](Json& p) {
      p["conflictDurationSeconds"] = seconds;
      // Stored as paused, so the profile does not start to sync between its creation and its
      // deletion.
      p["active"] = false;
      p["name"] = "edge " + std::to_string(seconds);
    });
    EXPECT_EQ(taken.status, 200) << taken.body;
    Json stored = Data(taken);
    EXPECT_EQ(stored.value("conflictDurationSeconds", -1), seconds);
    // Both edges use the same two locations, so the first profile must be gone before the second
    // is posted, or that one would be refused as a duplicate. This is why a failure here ends the
    // test.
    ASSERT_EQ(Call("DELETE", "/profile/", Json{{"id", stored.value("id", "")}}.dump()).status, 200);
  }
}

TEST_F(WebApi, EveryAnswerRefusesToBeFramed) {
  // Covers the different ways an answer can arise, including the redirect and the refused Host,
  // because a header set only by the normal handlers would be absent from those.
  const std::pair<const char*, HttpCall> calls[] = {
      {"the page", HttpCall{"GET", "/", {}, "", ""}},
      {"a static file", HttpCall{"GET", "/js/index.js", {}, "", ""}},
      {"an API answer", HttpCall{"GET", "/profile/", {}, "", ""}},
      {"an error answer", HttpCall{"DELETE", "/profile/", {}, "{}", ""}},
      {"a missing file", HttpCall{"GET", "/no-such-file", {}, "", ""}},
      {"a redirect", HttpCall{"GET", "/profile", {}, "", ""}},
      {"a foreign Host", HttpCall{"GET", "/", {}, "", "evil.example"}},
  };
  for (const auto& [name, call] : calls) {
    SCOPED_TRACE(name);
    HttpAnswer answer = SendHttp(port_, call);
    // Any status will do, as only the headers matter here; 0 means that no answer came at all, and
    // then there are none to check.
    ASSERT_NE(answer.status, 0) << answer.error;
    EXPECT_EQ(answer.header("x-frame-options"), "DENY");
    const std::string policy = answer.header("content-security-policy");
    EXPECT_THAT(policy, HasSubstr("frame-ancestors 'none'"));
    EXPECT_THAT(policy, HasSubstr("script-src 'self'"));
    EXPECT_THAT(policy, HasSubstr("object-src 'none'"));
  }
}

}  // namespace
}  // namespace brinmoor::testing
