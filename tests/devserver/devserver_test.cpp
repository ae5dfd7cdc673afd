// The stand-in server as other tests meet it: its command line, its answers, its refusal to
// reach outside its root, uploads that never leave a partial file, tokens and fault rules.
// Requests go through httplib's client, which sends paths as given ("..", "%2F").
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "support/devserver_process.h"
#include "support/eventually.h"
#include "support/temp_dir.h"

namespace brinmoor::testing {
namespace {

using namespace std::chrono;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using json = nlohmann::json;
using Fault = DevServerProcess::FaultAction;

// The macro has to expand to a string literal, since it is joined to the name at compile time.
const std::string kBinary = BRINMOOR_BUILD_DIR "/brinmoor-devserver";

// Status -1 stands for no response at all. The body is then null, and it is a discarded value when
// the response was not JSON; value() throws on both, so tests that read a member expect a JSON
// object to have come back.
struct Answer {
  int status = 0;
  json body;
};

// The framework builds a new fixture for each test, so server_ starts anew with its own root,
// fault rules and request counts, and nothing a test leaves behind reaches the next one.
class DevServer : public ::testing::Test {
 protected:
  // The HTTP library's client writes without MSG_NOSIGNAL: a server that drops the connection
  // half-way through a body it is sent would otherwise end the test program with SIGPIPE, as
  // soon as the client's next write meets the closed socket.
  static void SetUpTestSuite() { ::signal(SIGPIPE, SIG_IGN); }
  // A fatal failure here makes the framework skip the test body, so the tests need not ask again
  // whether the server runs.
  void SetUp() override { ASSERT_TRUE(server_.ok()) << server_.startError(); }

  // An empty password stands for the server's real one. Tests of tokens pass the token here,
  // because the server takes it in the password's place with the same user name.
  httplib::Client client(const std::string& password = "") {
    httplib::Client c("127.0.0.1", server_.port());
    c.set_basic_auth(server_.user(), password.empty() ? server_.password() : password);
    return c;
  }

  static Answer answer(const httplib::Result& r) {
    if (!r) return Answer{-1, json()};
    return Answer{r->status, json::parse(r->body, nullptr, false)};
  }

  Answer get(const std::string& path, const std::string& password = "") {
    return answer(client(password).Get(path));
  }

  static std::string message(const Answer& a) { return a.body.value("message", std::string()); }

  // The entries of a folder in the root, unfinished uploads included.
  std::vector<std::string> entries(const std::filesystem::path& folder) {
    // The order of a directory iterator is unspecified, so callers compare the count, test names
    // one by one, or expect a single entry.
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(server_.root() / folder)) {
      names.push_back(e.path().filename().string());
    }
    return names;
  }

  // Waits until the folder holds exactly `want` entries.
  ::testing::AssertionResult settlesTo(const std::filesystem::path& folder, std::size_t want) {
    // Polls, because the server removes a partial upload some time after the connection broke, not
    // before the client's call returns.
    return Eventually([&] { return entries(folder); }, ::testing::SizeIs(want));
  }

  DevServerProcess server_;
};

TEST(DevServerCommandLine, RefusesIncompleteOrUnsafeArguments) {
  TempDir dir;
  WriteFile(dir.path() / "pw", "secret\n");
  WriteFile(dir.path() / "empty", "");
  std::string root = dir.path().string(), pw = (dir.path() / "pw").string();
  // The arguments go through a shell without quotes, so the temporary folder's path must hold no
  // spaces. Each row expects status 2, its own error text and the usage line.
  struct Row {
    const char* name;
    std::string args;
    const char* error;
  } rows[] = {
      {"nothing", "", "missing --root"},
      {"password on the command line", "--password secret", "never from the command line"},
      {"no port", "--root " + root + " --listen 127.0.0.1 --user u --password-file " + pw,
       "--listen wants HOST:PORT"},
      {"root missing",
       "--root " + root + "/nope --listen 127.0.0.1:0 --user u --password-file " + pw,
       "--root is not a folder"},
      {"empty password",
       "--root " + root + " --listen 127.0.0.1:0 --user u --password-file " + root + "/empty",
       "the password file is empty"},
      {"unknown flag", "--verbose", "unknown argument: --verbose"},
      {"zone without a colon",
       "--root " + root + " --listen 127.0.0.1:0 --user u --password-file " + pw + " --zone +0530",
       "--zone wants Z or an offset such as +05:30, not +0530"},
      {"zone out of range",
       "--root " + root + " --listen 127.0.0.1:0 --user u --password-file " + pw + " --zone +25:00",
       "--zone is out of range: +25:00"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::string errFile = (dir.path() / "stderr").string();
    // The shell truncates the error file on each run, so a row never sees the text of the row
    // before it.
    int rc = std::system((kBinary + " " + row.args + " >/dev/null 2>" + errFile).c_str());
    // The exit status has a meaning only after a normal exit, hence the fatal check before it is
    // read.
    ASSERT_TRUE(WIFEXITED(rc));
    EXPECT_EQ(WEXITSTATUS(rc), 2);
    std::string err = ReadFile(errFile);
    EXPECT_THAT(err, HasSubstr(row.error));
    EXPECT_THAT(err, HasSubstr("usage: brinmoor-devserver --root DIR --listen 127.0.0.1:PORT"));
  }
}

// A port that was free a moment ago: bound to any port, read, and let go.
int freePort() {
  // A failed socket call needs no check of its own: bind then fails on the descriptor -1, and the
  // function returns -1, which the caller tests for.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  int port = -1;
  // The zeroed address asks for port 0, so the kernel picks a free one at bind and getsockname
  // reads which. Another process may take it once the socket is closed.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  ::close(fd);
  return port;
}

TEST(DevServerCommandLine, ListensOnThePortItIsGiven) {
  const int port = freePort();
  ASSERT_GT(port, 0);
  DevServerProcess::Options options;
  options.port = port;
  DevServerProcess given(options);
  ASSERT_TRUE(given.ok()) << given.startError();
  EXPECT_EQ(given.port(), port);
  // Started while the first server still holds its port, so the kernel cannot hand out the same
  // number and the comparison below does not depend on luck.
  DevServerProcess any;
  ASSERT_TRUE(any.ok()) << any.startError();
  EXPECT_NE(any.port(), port) << "port 0 still means any free port";
}

// A trailing slash selects the listing of a folder and its absence the record, which is why
// docs/a.txt/ is answered with "Not a folder". The DELETE and POST rows all expect a refusal, so
// the tree stays the same and the order of the rows does not matter.
TEST_F(DevServer, AnswersInJSendWithTheCodesTheClientExpects) {
  WriteFile(server_.root() / "docs/a.txt", "a");
  struct Row {
    const char* name;
    std::string method, path;
    int status;
    const char* jsend;
    const char* message;
  } rows[] = {
      {"record", "GET", "/v1/properties/file/docs/a.txt", 200, "success", ""},
      {"listing", "GET", "/v1/properties/file/docs/", 200, "success", ""},
      {"root listing", "GET", "/v1/properties/file/", 200, "success", ""},
      {"missing", "GET", "/v1/properties/file/docs/none", 404, "fail", "Path not found"},
      {"listing of a file", "GET", "/v1/properties/file/docs/a.txt/", 400, "fail", "Not a folder"},
      {"download of a folder", "GET", "/v1/file/docs", 400, "fail", "Path is a folder"},
      {"unknown area", "GET", "/v2/whatever", 404, "fail", "Not found"},
      {"faults switched off", "GET", "/_devserver/faults", 404, "fail", "Not found"},
      {"delete missing", "DELETE", "/v1/file/docs/none", 404, "fail", "Path not found"},
      {"delete root", "DELETE", "/v1/file/", 403, "fail", "The root folder can't be deleted"},
      {"folder exists", "POST", "/v1/file/docs", 409, "fail", "Folder already exists"},
      {"file exists", "POST", "/v1/file/docs/a.txt", 409, "fail", "File already exists"},
  };
  // A second server on the same root with the fault interface off. The fixture's own server has it
  // on and would not give the 404 that the row for /_devserver/faults expects.
  DevServerProcess quiet(DevServerProcess::Options{.faults = false, .root = server_.root()});
  ASSERT_TRUE(quiet.ok());
  httplib::Client c("127.0.0.1", quiet.port());
  c.set_basic_auth(quiet.user(), quiet.password());
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    httplib::Result r = row.method == "GET"      ? c.Get(row.path.c_str())
                        : row.method == "DELETE" ? c.Delete(row.path.c_str())
                                                 : c.Post(row.path.c_str());
    Answer a = answer(r);
    EXPECT_EQ(a.status, row.status);
    EXPECT_EQ(a.body.value("status", ""), row.jsend);
    EXPECT_EQ(message(a), row.message);
  }
  // Asks the fixture's server, which reads the same file; its one byte of content gives the size 1
  // below.
  Answer record = get("/v1/properties/file/docs/a.txt");
  const json& data = record.body["data"];
  EXPECT_EQ(data["name"], "a.txt");
  EXPECT_EQ(data["url"], "/v1/file/docs/a.txt");
  EXPECT_EQ(data["size"], 1);
  EXPECT_EQ(data["isDir"], false);
  EXPECT_TRUE(data["modified"].is_string());
  EXPECT_TRUE(data["permissions"].is_object());
}

TEST_F(DevServer, NeverReachesOutsideItsRoot) {
  TempDir outside;
  WriteFile(outside.path() / "secret.txt", "outside");
  WriteFile(server_.root() / "docs/inner.txt", "inside");
  // Three links with different targets: out leads to a folder outside the root, leak.txt to a file
  // outside it, and alias.txt to a file within. The first two must be refused and the third
  // served.
  std::filesystem::create_directory_symlink(outside.path(), server_.root() / "docs/out");
  std::filesystem::create_symlink(outside.path() / "secret.txt", server_.root() / "docs/leak.txt");
  std::filesystem::create_symlink(server_.root() / "docs/inner.txt",
                                  server_.root() / "docs/alias.txt");

  // The paths climb with plain dots, with an encoded slash (%2F) and with encoded dots (%2e), use
  // an encoded backslash (%5C), or pass through a link that leads out. The expected 400 tells a
  // refusal from a path that is merely missing, which would be 404.
  for (std::string path : {"/v1/properties/file/../../etc/passwd", "/v1/file/docs/../../secret.txt",
                           "/v1/properties/file/docs%2F..%2F..%2Fsecret.txt",
                           "/v1/file/%2e%2e/secret.txt", "/v1/file/docs%5Cinner.txt",
                           "/v1/properties/file/docs/out/", "/v1/file/docs/out/secret.txt",
                           "/v1/file/docs/leak.txt", "/v1/properties/file/docs/leak.txt"}) {
    SCOPED_TRACE(path);
    httplib::Result r = client().Get(path.c_str());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
    // The word "outside" is the content of the file beyond the root, so finding it in a body would
    // mean that the file had been read.
    EXPECT_THAT(r->body, ::testing::Not(HasSubstr("outside")));
  }
  // Listings leave out the links that lead out; a link within the root is served.
  Answer listing = get("/v1/properties/file/docs/");
  std::vector<std::string> names;
  for (const json& e : listing.body["data"]) names.push_back(e["name"]);
  EXPECT_THAT(names, ::testing::ElementsAre("alias.txt", "inner.txt"));
  EXPECT_EQ(client().Get("/v1/file/docs/alias.txt")->body, "inside");

  // Writes through a link that leads out are refused as well.
  httplib::MultipartFormDataItems items = {
      {"file", "x", "planted.txt", "application/octet-stream"}};
  EXPECT_EQ(client().Post("/v1/file/docs/out", items)->status, 400);
  EXPECT_EQ(client().Post("/v1/file/docs/out/newdir")->status, 400);
  EXPECT_EQ(client().Delete("/v1/file/docs/out/secret.txt")->status, 400);
  EXPECT_EQ(client()
                .Put("/v1/file/docs/inner.txt", R"({"move":"/v1/file/docs/out/moved.txt"})",
                     "application/x-www-form-urlencoded; charset=UTF-8")
                ->status,
            400);
  // A file name in the upload that is a path is refused too.
  httplib::MultipartFormDataItems climbing = {
      {"file", "x", "../up.txt", "application/octet-stream"}};
  // Joined to docs, this name would land at up.txt in the root itself, which is the place the last
  // check looks at.
  EXPECT_EQ(client().Post("/v1/file/docs", climbing)->status, 400);
  EXPECT_EQ(ReadFile(outside.path() / "secret.txt"), "outside");
  // The outside folder still holds its one file: neither planted.txt, newdir nor moved.txt was
  // made there, and the delete did not remove secret.txt.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(outside.path()), {}), 1);
  EXPECT_FALSE(std::filesystem::exists(server_.root() / "up.txt"));
}

TEST_F(DevServer, CutOffUploadsLeaveNoFileUnderTheirName) {
  std::filesystem::create_directories(server_.root() / "docs");
  std::string big(4 * 1024 * 1024, 'b');

  // The server drops the connection half-way through the body.
  ASSERT_TRUE(server_.InjectFault("POST", "/v1/file/docs", 1, Fault::kReset));
  httplib::MultipartFormDataItems items = {{"file", big, "big.bin", "application/octet-stream"}};
  httplib::Result r = client().Post("/v1/file/docs", items);
  // The client may see a broken connection or still receive an error answer, depending on how far
  // its writes had come; both are accepted, and what counts is the folder afterwards.
  EXPECT_TRUE(!r || r->status >= 400);
  EXPECT_TRUE(settlesTo("docs", 0));

  // The client goes away half-way through the body.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(server_.port()));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  std::string boundary(60, 'q');
  // The helper returns a header's name and value as a pair; the raw request below writes the name
  // itself and needs the value alone.
  std::string auth =
      httplib::make_basic_authentication_header(server_.user(), server_.password()).second;
  // Written by hand on a raw socket, because the client library would send the whole body. The
  // header promises 10,000,000 bytes and little more than 100,000 follow, so the server keeps
  // waiting for the rest.
  std::string head = "POST /v1/file/docs HTTP/1.1\r\nHost: x\r\nAuthorization: " + auth +
                     "\r\nContent-Type: multipart/form-data; boundary=" + boundary +
                     "\r\nContent-Length: 10000000\r\n\r\n--" + boundary +
                     "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"half.bin\"\r\n"
                     "Content-Type: application/octet-stream\r\n\r\n" +
                     std::string(100000, 'h');
  // Has to come before the send: the upload that was reset above may be in the counts already, and
  // the wait below would then end before this request arrived.
  ASSERT_TRUE(server_.ClearRequestCounts());
  ASSERT_EQ(::send(fd, head.data(), head.size(), MSG_NOSIGNAL), ssize_t(head.size()));
  // While the body is open the partial upload has no name (or only a temporary one).
  ASSERT_TRUE(Eventually(
      [&] {
        // The count rises when the server takes the request, not when the upload ends, so 1 means
        // that this body is being read. No answer counts as 0 and the wait goes on.
        std::optional<DevServerProcess::RequestCounts> counts = server_.Requests();
        return counts ? counts->upload : 0;
      },
      ::testing::Eq(1)));
  // Passes with no entry as well: the server may keep the partial data without a name.
  for (const std::string& name : entries("docs"))
    EXPECT_THAT(name, HasSubstr(".devserver-upload-"));
  Answer listing = get("/v1/properties/file/docs/");
  EXPECT_TRUE(listing.body["data"].empty());
  ::close(fd);
  EXPECT_TRUE(settlesTo("docs", 0));
}

TEST_F(DevServer, MovesNeverReplaceAndTokensExpire) {
  WriteFile(server_.root() / "a.txt", "a");
  WriteFile(server_.root() / "b.txt", "b");
  // The body is JSON although the content type names a form. The target is written as a plain
  // path, so a space in it stays a space, as in "c d.txt" below.
  auto move = [&](const std::string& from, const std::string& to) {
    return answer(client().Put(from.c_str(), json({{"move", to}}).dump(),
                               "application/x-www-form-urlencoded; charset=UTF-8"));
  };
  Answer taken = move("/v1/file/a.txt", "/v1/file/b.txt");
  EXPECT_EQ(taken.status, 409);
  EXPECT_EQ(message(taken), "Destination already exists");
  EXPECT_EQ(ReadFile(server_.root() / "b.txt"), "b");
  // Both a missing source and a missing destination folder give 404. These refusals leave a.txt
  // where it was, which the successful move further down depends on.
  EXPECT_EQ(move("/v1/file/none.txt", "/v1/file/c.txt").status, 404);
  EXPECT_EQ(move("/v1/file/a.txt", "/v1/file/nofolder/c.txt").status, 404);
  EXPECT_EQ(message(move("/v1/file/a.txt", "/elsewhere/c.txt")), "Invalid file path");
  Answer moved = move("/v1/file/a.txt", "/v1/file/c d.txt");
  EXPECT_EQ(moved.status, 200);
  EXPECT_EQ(moved.body["data"]["url"], "/v1/file/c d.txt");

  auto issue = [&](const json& request) {
    return answer(client().Post("/v1/auth/token/", request.dump(),
                                "application/x-www-form-urlencoded; charset=UTF-8"));
  };
  Answer fresh = issue({{"name", "Brinmoor-Sync"}});
  ASSERT_EQ(fresh.status, 201);
  EXPECT_EQ(get("/v1/properties/file/", fresh.body["data"]["token"]).status, 200);
  // The expiry lies in the past, yet the token is issued with 201; the refusal comes when it is
  // used. The 401 names user and password, not the expiry.
  Answer expired = issue({{"name", "old"}, {"expires", "2015-12-31T23:00:00+01:00"}});
  ASSERT_EQ(expired.status, 201);
  Answer refused = get("/v1/properties/file/", expired.body["data"]["token"]);
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(message(refused), "Invalid user and / or password");
}

// The record holds what the client asked for and what the server made; what was left to the
// server's defaults stays out, as every empty member does.
TEST_F(DevServer, TokenRecordsHoldOnlyTheMembersThatHaveValues) {
  // The keys are compared without regard to order. An empty request body is valid too and gives a
  // token with just its value, id and creation time.
  struct Row {
    const char* name;
    std::string body;
    std::vector<std::string> keys;
  } rows[] = {
      {"name only", R"({"name":"Brinmoor-Sync: laptop"})", {"token", "id", "name", "created"}},
      {"empty body", "", {"token", "id", "created"}},
      {"everything",
       R"({"name":"n","expires":"2099-12-31T23:00:00.75+01:00","resource":"/v1/file/docs",)"
       R"("permission":"r"})",
       {"token", "id", "name", "expires", "resource", "permission", "created"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Answer a = answer(client().Post("/v1/auth/token/", row.body,
                                    "application/x-www-form-urlencoded; charset=UTF-8"));
    ASSERT_EQ(a.status, 201) << a.body.dump();
    std::vector<std::string> keys;
    for (const auto& [key, value] : a.body["data"].items()) keys.push_back(key);
    EXPECT_THAT(keys, ::testing::UnorderedElementsAreArray(row.keys));
    // Each issued token must work, also the one whose record names /v1/file/docs and permission r:
    // the listing of the top folder answers 200 with it.
    EXPECT_EQ(get("/v1/properties/file/", a.body["data"]["token"]).status, 200);
  }
  Answer full = answer(client().Post(
      "/v1/auth/token/", R"({"expires":"2099-12-31T23:00:00.75+01:00","resource":"/v1/file/d"})",
      "application/x-www-form-urlencoded; charset=UTF-8"));
  // 23:00:00.75 at +01:00 is 22:00:00.75 in UTC; the record is written in Z and drops the
  // fraction.
  EXPECT_EQ(full.body["data"]["expires"], "2099-12-31T22:00:00Z");
  EXPECT_EQ(full.body["data"]["resource"], "/v1/file/d");
  EXPECT_THAT(full.body["data"]["created"].get<std::string>(),
              ::testing::MatchesRegex("[-0-9]+T[0-9:]+Z"));
}

// Nothing is made on the way: a folder, an upload or a move into a folder that is not there is
// refused with 404, and the tree is left as it was.
TEST_F(DevServer, MissingParentsAreNotFound) {
  WriteFile(server_.root() / "a.txt", "a");
  httplib::MultipartFormDataItems items = {{"file", "x", "x.txt", "application/octet-stream"}};
  const std::string form = "application/x-www-form-urlencoded; charset=UTF-8";
  struct Row {
    const char* name;
    // Held as a function so that each request is sent inside the loop, under its row's trace, and
    // not while the table is built. The lambdas refer to items and form, which therefore stand
    // before the table.
    std::function<httplib::Result()> send;
    const char* message;
  } rows[] = {
      {"folder", [&] { return client().Post("/v1/file/none/sub"); }, "Parent folder not found"},
      {"folder below a file", [&] { return client().Post("/v1/file/a.txt/sub"); },
       "Parent folder not found"},
      {"upload", [&] { return client().Post("/v1/file/none", items); }, "Folder not found"},
      {"replacing upload", [&] { return client().Put("/v1/file/none", items); },
       "Folder not found"},
      {"move",
       [&] { return client().Put("/v1/file/a.txt", R"({"move":"/v1/file/none/a.txt"})", form); },
       "Destination folder not found"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Answer a = answer(row.send());
    EXPECT_EQ(a.status, 404);
    EXPECT_EQ(a.body.value("status", ""), "fail");
    EXPECT_EQ(message(a), row.message);
  }
  // The exact list also rules out a temporary file left by one of the refused uploads.
  EXPECT_THAT(entries(""), ::testing::ElementsAre("a.txt"));
  EXPECT_EQ(ReadFile(server_.root() / "a.txt"), "a");

  // The top folder is there already, and is named like any other by its path's last element.
  Answer top = get("/v1/properties/file/");
  // Without the final slash the answer is the folder's own record, with it the array of its
  // entries; here that array holds a.txt alone.
  Answer record = get("/v1/properties/file");
  EXPECT_EQ(record.body["data"]["name"], "file");
  EXPECT_EQ(record.body["data"]["url"], "/v1/file/");
  EXPECT_EQ(record.body["data"]["isDir"], true);
  EXPECT_EQ(top.body["data"].size(), 1u);
  EXPECT_EQ(message(answer(client().Post("/v1/file/"))), "Folder already exists");
}

// Every time the server writes: whole seconds in Z by default; with --fractions and --zone, the
// fraction a file carries, in that zone. A received Bm-Modified is kept as the style says.
TEST(DevServerTimes, WrittenAsTheStyleSays) {
  // The sum has a precision of whole seconds, so its count can be compared with tv_sec at the end
  // of the test.
  const auto at = sys_days(2015y / 3 / 1) + 10h + 20min + 30s;
  // One instant written three ways: 10:20:30 UTC is 15:50:30 at +05:30 and 04:20:30 at -06:00.
  // Without fractions the .599999904 is cut off and not rounded, so the second stays 30.
  struct Row {
    const char* name;
    DevServerProcess::Options options;
    const char* listed;    // a file last changed at 10:20:30.599999904 UTC
    const char* uploaded;  // an upload with Bm-Modified 2015-03-01T04:20:30.25-06:00
    long long keptNanos;
  } rows[] = {
      {"interface", {}, "2015-03-01T10:20:30Z", "2015-03-01T10:20:30Z", 0},
      {"fractions in +05:30",
       {.fractions = true, .zone = "+05:30"},
       "2015-03-01T15:50:30.599999904+05:30",
       "2015-03-01T15:50:30.25+05:30",
       250'000'000},
      {"whole seconds in -06:00",
       {.zone = "-06:00"},
       "2015-03-01T04:20:30-06:00",
       "2015-03-01T04:20:30-06:00",
       0},
  };
  for (Row& row : rows) {
    SCOPED_TRACE(row.name);
    DevServerProcess server(row.options);
    ASSERT_TRUE(server.ok()) << server.startError();
    const std::filesystem::path file = server.root() / "a.txt";
    // The helper can fail with a fatal check of its own, which by itself would end just the
    // helper; the macro ends this test as well.
    ASSERT_NO_FATAL_FAILURE(WriteAt(file, "a", at + 599'999'904ns));

    httplib::Client c("127.0.0.1", server.port());
    c.set_basic_auth(server.user(), server.password());
    json listing = json::parse(c.Get("/v1/properties/file/")->body);
    EXPECT_EQ(listing["data"][0]["modified"], row.listed);

    // 04:20:30.25 at -06:00 is 10:20:30.25 UTC, so the upload shares its whole second with the
    // instant above and differs in the fraction.
    httplib::Headers headers = {{"Bm-Modified", "2015-03-01T04:20:30.25-06:00"}};
    httplib::MultipartFormDataItems items = {{"file", "b", "b.txt", "application/octet-stream"}};
    httplib::Result up = c.Post("/v1/file/", headers, items);
    ASSERT_TRUE(up);
    ASSERT_EQ(up->status, 201) << up->body;
    EXPECT_EQ(json::parse(up->body)["data"]["modified"], row.uploaded);
    // Looks at the file on disk and not at the answer: without fractions the quarter second is
    // dropped when the time is stored, with them 250,000,000 ns are kept.
    struct stat st;
    ASSERT_EQ(::stat((server.root() / "b.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, at.time_since_epoch().count());
    EXPECT_EQ(st.st_mtim.tv_nsec, row.keptNanos);
  }
}

TEST_F(DevServer, CountsTheRequestsItTakesByKind) {
  WriteFile(server_.root() / "a.txt", "a");
  httplib::MultipartFormDataItems items = {{"file", "b", "b.txt", "application/octet-stream"}};
  const std::string form = "application/x-www-form-urlencoded; charset=UTF-8";
  get("/v1/properties/file/a.txt");
  get("/v1/properties/file/");
  get("/v1/properties/file/");
  client().Get("/v1/file/a.txt");
  client().Post("/v1/file/", items);
  // A POST without a file makes a folder and is counted as such, while the one with a file above
  // is an upload. The folder has to exist before the move into it.
  client().Post("/v1/file/d");
  client().Put("/v1/file/b.txt", R"({"move":"/v1/file/d/b.txt"})", form);
  client().Delete("/v1/file/d");
  client().Post("/v1/auth/token/", "", form);
  get("/v1/properties/file/none");  // refused requests count as well
  std::optional<DevServerProcess::RequestCounts> counts = server_.Requests();
  ASSERT_TRUE(counts);
  // One for a.txt and one for the missing path, which was answered with 404.
  EXPECT_EQ(counts->property, 2);
  EXPECT_EQ(counts->listing, 2);
  EXPECT_EQ(counts->download, 1);
  EXPECT_EQ(counts->upload, 1);
  EXPECT_EQ(counts->folder, 1);
  EXPECT_EQ(counts->move, 1);
  EXPECT_EQ(counts->deleted, 1);
  EXPECT_EQ(counts->token, 1);

  ASSERT_TRUE(server_.ClearRequestCounts());
  get("/v1/properties/file/");
  counts = server_.Requests();
  ASSERT_TRUE(counts);
  EXPECT_EQ(counts->listing, 1);
  EXPECT_EQ(counts->property + counts->Transfers(), 0);
}

TEST_F(DevServer, FaultRulesCountDownAndCanBeCleared) {
  // The file x is never made, so a 404 marks a request that passed the rules and a 503 one that a
  // rule caught.
  ASSERT_TRUE(server_.InjectFault("GET", "/v1/properties/file/x", 2, Fault::kStatus, 503));
  EXPECT_EQ(get("/v1/properties/file/").status, 200);  // another prefix
  EXPECT_EQ(get("/v1/properties/file/x").status, 503);
  EXPECT_EQ(get("/v1/properties/file/x").status, 503);
  EXPECT_EQ(get("/v1/properties/file/x").status, 404);  // used up

  // The third matching request fails; requests of another prefix do not count towards it.
  ASSERT_TRUE(server_.FailNth("GET", "/v1/properties/file/x", 3, Fault::kStatus, 503));
  EXPECT_EQ(server_.FaultsUsedUp(), false);
  EXPECT_EQ(get("/v1/properties/file/x").status, 404);
  EXPECT_EQ(get("/v1/properties/file/").status, 200);
  EXPECT_EQ(get("/v1/properties/file/x").status, 404);
  EXPECT_EQ(server_.FaultsUsedUp(), false);
  EXPECT_EQ(get("/v1/properties/file/x").status, 503);
  EXPECT_EQ(server_.FaultsUsedUp(), true);
  EXPECT_EQ(get("/v1/properties/file/x").status, 404);
  EXPECT_FALSE(server_.FailNth("GET", "/", 0, Fault::kStatus));  // refused: there is no 0th

  // The star stands for any method and "/" is a prefix of each path. ClearFaults has to succeed
  // while this rule is in force, and the listing afterwards shows that none of its five uses is
  // left.
  ASSERT_TRUE(server_.InjectFault("*", "/", 5, Fault::kStatus, 500));
  ASSERT_TRUE(server_.ClearFaults());
  EXPECT_EQ(get("/v1/properties/file/").status, 200);
  EXPECT_FALSE(server_.InjectFault("GET", "/", 0, Fault::kStatus));  // refused: no count

  // A delayed request goes on as soon as the rules are cleared, long before its delay ends
  // (and before the client's read time-out).
  ASSERT_TRUE(server_.InjectFault("GET", "/v1/properties/file/", 1, Fault::kDelay, 0, hours(1)));
  Answer held;
  // The held request blocks its caller, so it needs a thread of its own while this one watches the
  // rules and clears them.
  std::thread waiting([&] {
    httplib::Client c = client();
    c.set_read_timeout(seconds(30));
    held = answer(c.Get("/v1/properties/file/"));
  });
  // The rule is used up once the server holds the request.
  EXPECT_TRUE(
      Eventually([&] { return get("/_devserver/faults").body.value("data", json::array()); },
                 ::testing::Eq(json::array())));
  // Reached even when the wait above failed, because that check is not fatal. Leaving the test
  // early would destroy a thread not yet joined, which ends the whole program.
  EXPECT_TRUE(server_.ClearFaults());
  // The answer is written by the other thread and may be read only after this join.
  waiting.join();
  EXPECT_EQ(held.status, 200);
}

}  // namespace
}  // namespace brinmoor::testing
