// Who gets into the local web interface of the real program: the secret in the data folder,
// the bearer header and the session cookie, the sign-in form and the link that sets the
// cookie, and the refusals that come from the headers alone (before a body is read).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "service_fixture.h"

namespace brinmoor::testing {
namespace {

using ::testing::HasSubstr;

// Each test here begins with the program already running on port_, so a test that needs a fresh
// start has to stop it first.
class Access : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    // A fatal failure in the base SetUp returns from that function alone, so it is asked for here
    // before a program is started on a half-prepared fixture.
    if (HasFatalFailure()) return;
    StartProgram();
  }

  // Sends the call as it stands, with no credential added. Call, by contrast, is expected to get
  // 200 from /profile/, so requests that must lack the secret go through Send.
  HttpAnswer Send(HttpCall call) { return SendHttp(port_, call); }
  // Browsers do not keep cookies apart by port, so the port is part of the name: a program on 8080
  // uses brinmoor-session-8080.
  std::string cookieName() const { return "brinmoor-session-" + std::to_string(port_); }
};

TEST_F(Access, TheSecretIsPrivateLongAndKeptAcrossStarts) {
  const std::string secret = apiToken();
  EXPECT_GE(secret.size(), 32u);
  // These characters need no escaping in a query, a header or a cookie, and the tests below put
  // the secret into all three.
  EXPECT_EQ(
      secret.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_"),
      std::string::npos)
      << secret;
  struct stat info {};
  ASSERT_EQ(::stat((dataDir() + "/api-token").c_str(), &info), 0);
  // The mask drops the file type bits and leaves the permissions: reading and writing for the
  // owner, nothing for the group or others.
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  ASSERT_TRUE(StopProgram().exited);
  StartProgram();
  EXPECT_EQ(apiToken(), secret) << "an existing secret is reused";
  EXPECT_EQ(Call("GET", "/profile/").status, 200);
}

TEST_F(Access, ApiRequestsNeedTheSecretInTheHeaderOrTheCookie) {
  const std::string secret = apiToken();
  // As long as the real secret and made of a permitted character, so it can be refused for its
  // content alone.
  const std::string wrong = std::string(secret.size(), 'A');
  struct Row {
    const char* name;
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
  };
  const Row rows[] = {
      {"no credential", "GET", "/profile/", {}, 401},
      {"no credential on a write", "DELETE", "/profile/", {}, 401},
      {"no credential, folders", "GET", "/local/root/", {}, 401},
      {"no credential, log", "GET", "/log/", {}, 401},
      {"the wrong secret", "GET", "/profile/", {{"Authorization", "Bearer " + wrong}}, 401},
      {"a part of the secret",
       "GET",
       "/profile/",
       {{"Authorization", "Bearer " + secret.substr(0, secret.size() - 1)}},
       401},
      {"the secret as another scheme",
       "GET",
       "/profile/",
       {{"Authorization", "Basic " + secret}},
       401},
      {"the header", "GET", "/profile/", {{"Authorization", "Bearer " + secret}}, 200},
      {"the cookie", "GET", "/profile/", {{"Cookie", "a=b; " + cookieName() + "=" + secret}}, 200},
      {"a wrong cookie", "GET", "/profile/", {{"Cookie", cookieName() + "=" + wrong}}, 401},
      {"another instance's cookie",
       "GET",
       "/profile/",
       {{"Cookie", "brinmoor-session-1=" + secret}},
       401},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    HttpCall call;
    call.method = row.method;
    call.target = row.target;
    call.headers = row.headers;
    HttpAnswer answer = Send(call);
    EXPECT_EQ(answer.status, row.status) << answer.body << answer.error;
    // A refusal must help the user without giving the secret away: it names the file that holds
    // it, and the secret itself appears nowhere in the body.
    if (row.status == 401) {
      Json body = Body(answer);
      EXPECT_EQ(body.value("status", ""), "fail") << answer.body;
      EXPECT_THAT(body.value("message", ""), HasSubstr(dataDir() + "/api-token"));
      EXPECT_EQ(answer.body.find(secret), std::string::npos) << "the answer names no secret";
    }
  }
}

// A refusal never waits for the body: these requests announce a body that never comes, and a
// server that read it first would answer only when its read deadline ended, with another code.
TEST_F(Access, RefusalsComeFromTheHeadersAlone) {
  const std::string secret = apiToken();
  struct Row {
    const char* name;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string bearer;
    int status;
  };
  // The last three rows carry the right secret, so their codes come from the size, the encoding or
  // the origin and not from a missing credential. The announced size is 1048576 + 1 = 1048577
  // bytes, one more than is accepted.
  const Row rows[] = {
      {"no credential", {{"Content-Length", "1000"}}, "", 401},
      {"a body beyond 1 MiB", {{"Content-Length", std::to_string((1 << 20) + 1)}}, secret, 413},
      {"a body in chunks", {{"Transfer-Encoding", "chunked"}}, secret, 413},
      {"a foreign origin",
       {{"Content-Length", "1000"}, {"Origin", "http://evil.example"}},
       secret,
       403},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    HttpCall call;
    call.method = "DELETE";
    call.target = "/profile/";
    call.headers = row.headers;
    call.bearer = row.bearer;
    HttpAnswer answer = Send(call);
    EXPECT_EQ(answer.status, row.status) << answer.body << answer.error;
  }
  // A body of 1 MiB is still read and handled.
  HttpAnswer full = Call("POST", "/profile/", "{" + std::string((1 << 20) - 2, ' ') + "}");
  // One brace, 1048574 blanks and one brace make exactly 1048576 bytes. They parse as an empty
  // object, so the complaint about the missing name proves that the whole body was read and passed
  // on.
  EXPECT_EQ(full.status, 500) << full.body;
  EXPECT_EQ(Body(full).value("message", ""), "No Name specified for this Sync Profile")
      << full.body;
}

TEST_F(Access, ThePageSignsInThroughTheTokenLink) {
  const std::string secret = apiToken();
  HttpCall page;
  // The call is left at its defaults and carries neither header nor cookie, which is how a browser
  // without a session arrives.
  HttpAnswer form = Send(page);
  EXPECT_EQ(form.status, 200);
  EXPECT_THAT(form.body, HasSubstr("name=\"token\"")) << "without a session the page is the form";
  EXPECT_THAT(form.body, HasSubstr(dataDir() + "/api-token"));

  HttpCall style;
  style.target = "/css/index.css";
  EXPECT_EQ(Send(style).status, 200) << "static files need no session";

  HttpCall link;
  link.target = "/?token=" + secret;
  HttpAnswer signedIn = Send(link);
  // 303 makes the browser fetch "/" with a new GET, so the page it ends on no longer has the
  // secret in its address.
  EXPECT_EQ(signedIn.status, 303);
  EXPECT_EQ(signedIn.header("location"), "/");
  const std::string cookie = signedIn.header("set-cookie");
  // The semicolon pins the end of the value: the cookie holds the secret and nothing more before
  // its attributes begin.
  EXPECT_THAT(cookie, HasSubstr(cookieName() + "=" + secret + ";"));
  EXPECT_THAT(cookie, HasSubstr("HttpOnly"));
  EXPECT_THAT(cookie, HasSubstr("SameSite=Strict"));
  EXPECT_THAT(cookie, HasSubstr("Path=/"));

  HttpCall wrongLink;
  wrongLink.target = "/?token=" + std::string(secret.size(), 'x');
  HttpAnswer refused = Send(wrongLink);
  EXPECT_EQ(refused.status, 303);
  // The part after # stays in the browser, so the page can show the error while the next request
  // to the server is a plain "/".
  EXPECT_EQ(refused.header("location"), "/#wrong-secret");
  EXPECT_EQ(refused.header("set-cookie"), "");

  HttpCall withSession;
  withSession.headers = {{"Cookie", cookieName() + "=" + secret}};
  HttpAnswer app = Send(withSession);
  EXPECT_EQ(app.status, 200);
  EXPECT_THAT(app.body, HasSubstr("mainTemplate")) << "with a session the page is the application";
}

}  // namespace
}  // namespace brinmoor::testing
