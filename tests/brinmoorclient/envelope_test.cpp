// The client's requests and its reading of answers, against a small server of the test's own
// on 127.0.0.1, for the answers and request details that the stand-in server does not show.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "brinmoorclient/client.h"
#include "brinmoorclient/curl_handles.h"
#include "brinmoorclient/file.h"
#include "brinmoorclient/jsend.h"
#include "brinmoorclient/multipart.h"
#include "brinmoorclient/token.h"
#include "loopback.h"
#include "support/readers.h"
#include "support/status_matchers.h"

namespace brinmoor::brinmoorclient {
namespace {

using namespace std::chrono;
using testing::ClientFor;
using testing::DroppingServer;
using testing::HasErrorText;
using ::testing::HasSubstr;
using testing::IsOk;
using testing::LoopbackServer;
using testing::RawRequest;
using testing::RawServer;
using testing::StatusIs;
using testing::StringReader;

// What the server saw of one request.
struct Seen {
  // path is the decoded request path without the query, while query keeps the raw text after the
  // question mark.
  std::string method, path, query, body;
  httplib::Headers headers;

  // Tells a header that is absent from one sent with an empty value; header() below returns an
  // empty string for both. httplib compares header names without regard to case.
  bool has(const std::string& h) const { return headers.find(h) != headers.end(); }
  std::string header(const std::string& h) const {
    auto it = headers.find(h);
    return it == headers.end() ? std::string() : it->second;
  }
};

// Collects requests on the server's handler threads while the test reads them on its own thread,
// so both sides take the same lock.
class Recorder {
 public:
  void Add(const httplib::Request& req) {
    // For a target of "/v1/x?tenant=7" q is 5 and the query becomes "tenant=7". The npos check has
    // to come first: npos + 1 wraps to 0, and the whole target would pass as the query.
    std::size_t q = req.target.find('?');
    std::string query = q == std::string::npos ? "" : req.target.substr(q + 1);
    std::lock_guard lock(mu_);
    seen_.push_back(Seen{req.method, req.path, query, req.body, req.headers});
  }
  // Returns a copy, so the caller can index and iterate without the lock even if further requests
  // arrive meanwhile.
  std::vector<Seen> All() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  std::mutex mu_;
  std::vector<Seen> seen_;
};

TEST(Envelope, StatusDecisionRestsOnTheEnvelopeAndNothingIsRetried) {
  // A row's index is also the file name requested, so the server can tell from the path alone
  // which answer to give. The rows show that the HTTP code does not decide: code 500 with a
  // "success" envelope is a success, and code 200 with a "fail" envelope is an error.
  struct Row {
    const char* name;
    int code;
    const char* contentType;
    const char* body;
    enum { kSuccess, kBMError, kDecode } want;
    // Rows that expect kSuccess or kDecode leave this and message out, which makes both null
    // pointers. Only the kBMError branch may read them.
    const char* status;   // of the BMError
    const char* message;  // of the BMError
  } rows[] = {
      {"404 fail", 404, "application/json", R"({"status":"fail","message":"gone"})", Row::kBMError,
       "fail", "gone"},
      {"404 html page", 404, "text/html", "<html><body>Not Found</body></html>", Row::kDecode},
      {"200 error", 200, "application/json", R"({"status":"error","message":"broke"})",
       Row::kBMError, "error", "broke"},
      {"200 fail", 200, "application/json", R"({"status":"fail","message":"no"})", Row::kBMError,
       "fail", "no"},
      {"500 success", 500, "application/json", R"({"status":"success","data":{"name":"x"}})",
       Row::kSuccess},
      {"404 success", 404, "application/json", R"({"status":"success","data":{"name":"x"}})",
       Row::kSuccess},
      {"failures listed", 200, "application/json",
       R"({"status":"fail","message":"some","failures":[{"path":"a","error":"b"}]})", Row::kBMError,
       "fail", "some"},
      {"no status", 200, "application/json", R"({"data":{"name":"x"}})", Row::kBMError, "", ""},
      {"garbage", 200, "text/plain", "garbage", Row::kDecode},
      {"empty body", 200, "application/json", "", Row::kDecode},
      {"array", 200, "application/json", "[1,2]", Row::kDecode},
      {"status not text", 200, "application/json", R"({"status":1})", Row::kDecode},
      {"record not an object", 200, "application/json", R"({"status":"success","data":[1]})",
       Row::kDecode},
      {"size not a number", 200, "application/json",
       R"({"status":"success","data":{"size":"big"}})", Row::kDecode},
  };
  Recorder recorder;
  // The handlers hold references to rows and recorder, so both are declared before the server and
  // outlive it.
  LoopbackServer server([&](httplib::Server& s) {
    s.Get(R"(/v1/properties/file/(\d+))", [&](const httplib::Request& req, httplib::Response& res) {
      recorder.Add(req);
      // The pattern admits digits only and the loop below asks for indices inside the table, so
      // this lookup needs no range check.
      const Row& row = rows[std::stoi(req.matches[1])];
      res.status = row.code;
      res.set_content(row.body, row.contentType);
    });
  });
  auto client = ClientFor(server.url());
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    const Row& row = rows[i];
    SCOPED_TRACE(row.name);
    // The client is given the "/v1/file/" path and asks under "/v1/properties/file/"; the error's
    // url must show the latter, which is why url is built separately below.
    std::string filePath = "/v1/file/" + std::to_string(i);
    Result<File> got = client->GetFile(filePath);
    std::string url = server.url() + "/v1/properties/file/" + std::to_string(i);
    switch (row.want) {
      case Row::kSuccess:
        ASSERT_THAT(got, IsOk());
        EXPECT_EQ(got->Name, "x");
        // The record carries the very client that fetched it, so that calls such as Delete or Move
        // on the record have something to send through.
        EXPECT_EQ(got->client(), client);
        break;
      case Row::kBMError: {
        ASSERT_THAT(got, StatusIs(kBMError));
        const BMError* e = AsBMError(got.status());
        // Fatal on purpose, as the lines below dereference the pointer.
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->url, url);
        EXPECT_EQ(e->status, row.status);
        EXPECT_EQ(e->statusCode, row.code);
        EXPECT_EQ(e->message, row.message);
        // For the first row the text ends in "failed with a status of 404.  Message: gone", with
        // two blanks before "Message". A missing message still leaves the label, followed by
        // nothing.
        EXPECT_EQ(got.status().text(), "Request " + url + " failed with a status of " +
                                           std::to_string(row.code) + ".  Message: " + row.message);
        // Not found takes both a readable error envelope and code 404. The HTML page sent with 404
        // lands in the kDecode branch, where IsNotFound must be false.
        EXPECT_EQ(IsNotFound(got.status()), row.code == 404);
        break;
      }
      case Row::kDecode:
        EXPECT_THAT(got, StatusIs(kDecodeError));
        EXPECT_FALSE(got.status().text().empty());
        EXPECT_FALSE(IsNotFound(got.status()));
        break;
    }
  }
  // One request per call: a failure is never sent again.
  EXPECT_EQ(recorder.All().size(), std::size(rows));
}

TEST(Envelope, ContentTypeAndBasicAuthenticationOnEveryRequest) {
  Recorder recorder;
  LoopbackServer server([&](httplib::Server& s) {
    // One answer serves all four methods. Its isDir and url fields matter: the folder fetched
    // first is the object that Delete and Move are then called on, and Move sends its request to
    // that url.
    auto answer = [&](const httplib::Request& req, httplib::Response& res) {
      recorder.Add(req);
      res.set_content(R"({"status":"success","data":{"name":"x","isDir":true,"url":"/v1/file/d"}})",
                      "application/json");
    };
    s.Get(".*", answer);
    s.Post(".*", answer);
    s.Put(".*", answer);
    s.Delete(".*", answer);
  });
  // The token goes where a password would; the root's own path is dropped, its query kept.
  auto client = ClientFor(server.url() + "/ignored/base?tenant=7", "alice", "tok:en");
  // The order of these four calls fixes the indices used on seen below: 0 is the fetch, 1 the
  // deletion, 2 the new folder and 3 the move.
  Result<File> folder = client->GetFile("/v1/file/d");
  ASSERT_THAT(folder, IsOk());
  ASSERT_THAT(folder->Delete(), IsOk());
  ASSERT_THAT(client->NewFolder("/v1/file/"), IsOk());
  ASSERT_THAT(folder->Move("/v1/file/e"), IsOk());

  std::vector<Seen> seen = recorder.All();
  // Must be fatal, because the checks below index up to seen[3].
  ASSERT_EQ(seen.size(), 4u);
  for (const Seen& s : seen) {
    SCOPED_TRACE(s.method + " " + s.path);
    EXPECT_EQ(s.header("Authorization"), "Basic YWxpY2U6dG9rOmVu");  // alice:tok:en
    EXPECT_EQ(s.query, "tenant=7");
    // libcurl can add "Expect: 100-continue" to a request with a body and then wait for the
    // server's go-ahead; the client must not let that header out.
    EXPECT_FALSE(s.has("Expect"));
  }
  EXPECT_EQ(seen[0].path, "/v1/properties/file/d");
  EXPECT_EQ(seen[1].method, "DELETE");
  EXPECT_EQ(seen[2].method, "POST");
  EXPECT_EQ(seen[2].path, "/v1/file/");
  // The requests without a body must not announce a content type either, so the absence of the
  // header is checked, not just an empty value.
  for (int i : {0, 1, 2}) {
    EXPECT_FALSE(seen[i].has("Content-Type")) << seen[i].method;
    EXPECT_EQ(seen[i].body, "") << seen[i].method;
  }
  EXPECT_EQ(seen[3].method, "PUT");
  // The move goes to the folder's present url, and the new place travels in the body only.
  EXPECT_EQ(seen[3].path, "/v1/file/d");
  EXPECT_EQ(seen[3].header("Content-Type"), "application/x-www-form-urlencoded; charset=UTF-8");
  // The body is JSON although the header above names a form encoding; the server expects that
  // pairing. Comparing parsed values keeps blanks and member order out of the test.
  EXPECT_EQ(nlohmann::json::parse(seen[3].body), nlohmann::json({{"move", "/v1/file/e"}}));
  EXPECT_EQ(seen[3].header("Content-Length"), std::to_string(seen[3].body.size()));
}

// The credentials as the server reads them: Basic, "user:password" in standard base64 with
// padding, on the first request already, whatever the two texts hold.
TEST(Envelope, BasicCredentialsReachTheServerAsTheyAre) {
  struct Row {
    const char* name;
    std::string user;
    std::string pass;
    std::string want;
  };
  // The rows cover the padding cases of base64. A lone colon is one byte and ends in "==", "a:" is
  // two bytes and ends in "=", and the 12 bytes of the first row need none. The UTF-8 row counts
  // bytes, not letters: 5 + 1 + 10 make 16, which become 24 characters.
  const Row rows[] = {
      {"colon in the password", "alice", "tok:en", "Basic YWxpY2U6dG9rOmVu"},
      {"both empty", "", "", "Basic Og=="},
      {"empty password", "a", "", "Basic YTo="},
      {"empty user", "", "b", "Basic OmI="},
      {"UTF-8", "j\xc3\xb6rg", "p\xc3\xa4ssw\xc3\xb6rd", "Basic asO2cmc6cMOkc3N3w7ZyZA=="},
  };
  Recorder recorder;
  LoopbackServer server([&](httplib::Server& s) {
    s.Get(".*", [&](const httplib::Request& req, httplib::Response& res) {
      recorder.Add(req);
      res.set_content(R"({"status":"success","data":{"name":"x","isDir":true,"url":"/v1/file/d"}})",
                      "application/json");
    });
  });
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Credentials are given when a client is made, so each row needs a client of its own.
    ASSERT_THAT(ClientFor(server.url(), row.user, row.pass)->GetFile("/v1/file/d"), IsOk());
    std::vector<Seen> seen = recorder.All();
    ASSERT_FALSE(seen.empty());
    // The recorder keeps the requests of earlier rows too; since the rows run one after another,
    // the last one belongs to this row.
    EXPECT_EQ(seen.back().header("Authorization"), row.want);
  }
  // A client that first asked without credentials and repeated the request with them would leave
  // more requests than rows.
  EXPECT_EQ(recorder.All().size(), std::size(rows)) << "one request each, never a second try";
}

// A redirect to another host takes the request there without the credentials.
TEST(Envelope, CredentialsStayWithTheHostTheRequestBeganAt) {
  Recorder elsewhere;
  LoopbackServer other([&](httplib::Server& s) {
    s.Get(".*", [&](const httplib::Request& req, httplib::Response& res) {
      elsewhere.Add(req);
      res.set_content(R"({"status":"success","data":{"name":"x","isDir":true,"url":"/v1/file/d"}})",
                      "application/json");
    });
  });
  // The same machine under another name is another host to the client.
  const std::string otherUrl = "http://localhost:" + other.url().substr(other.url().rfind(':') + 1);
  LoopbackServer first([&](httplib::Server& s) {
    s.Get(".*", [&](const httplib::Request& req, httplib::Response& res) {
      // The path already has its "/v1/properties" form here, so it is passed on unchanged to the
      // other host.
      res.set_redirect(otherUrl + req.path, 307);
    });
  });

  ASSERT_THAT(ClientFor(first.url(), "alice", "secret")->GetFile("/v1/file/d"), IsOk());
  std::vector<Seen> seen = elsewhere.All();
  // Proves that the redirect was followed and the request arrived; without it the missing header
  // below could mean that nothing was sent.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_FALSE(seen[0].has("Authorization"));
}

TEST(Envelope, PathsAreEncodedAndEachConcurrentRequestReachesItsOwn) {
  LoopbackServer server([&](httplib::Server& s) {
    s.Get(".*", [&](const httplib::Request& req, httplib::Response& res) {
      // The record names the raw path the request arrived on.
      nlohmann::json data = {{"name", req.target}};
      res.set_content(nlohmann::json({{"status", "success"}, {"data", data}}).dump(),
                      "application/json");
    });
  });
  auto client = ClientFor(server.url());
  Result<File> blank = client->GetFile("/v1/file/my docs/a b?.txt");
  ASSERT_THAT(blank, IsOk());
  // The blanks become %20 and the question mark %3F, as a bare one would start the query and cut
  // the name short. The slashes stay, since they separate folders.
  EXPECT_EQ(blank->Name, "/v1/properties/file/my%20docs/a%20b%3F.txt");

  // 8 threads with 25 requests apiece send 200 requests through one shared client. The names are
  // all different and the answer repeats the name asked for, so an answer handed to the wrong
  // caller shows.
  constexpr int kThreads = 8, kEach = 25;
  std::vector<std::thread> threads;
  // The threads only count, and the test thread checks the totals once they have ended. A failed
  // request and a mixed-up answer are counted apart, as they point to different faults.
  std::atomic<int> wrong{0}, failed{0};
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while the threads run; the counters and
    // the client are shared by reference.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        std::string name = "t" + std::to_string(t) + "-" + std::to_string(i);
        Result<File> f = client->GetFile("/v1/file/" + name);
        if (!f) {
          ++failed;
        } else if (f->Name != "/v1/properties/file/" + name) {
          ++wrong;
        }
      }
    });
  }
  // The threads use locals of this test, so they must end before it returns. Destroying a
  // std::thread that was not joined would also terminate the program.
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(wrong.load(), 0);
}

TEST(Envelope, SequentialRequestsReuseOneConnection) {
  std::mutex mu;
  std::set<int> ports;
  LoopbackServer server([&](httplib::Server& s) {
    // A server that reached its own limit of requests per connection would close it, and the
    // client would rightly open a second one. 1000 is far above the 20 requests sent here.
    s.set_keep_alive_max_count(1000);
    s.Get(".*", [&](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard lock(mu);
        // The client's port stands for its connection, as a second connection open beside the
        // first must have another port. The set drops repeats, so one entry means one connection.
        ports.insert(req.remote_port);
      }
      res.set_content(R"({"status":"success","data":{"name":"x"}})", "application/json");
    });
  });
  auto client = ClientFor(server.url());
  for (int i = 0; i < 20; ++i) ASSERT_THAT(client->GetFile("/v1/file/a"), IsOk());
  // The server is still running at this point, so the set is read under the lock too.
  std::lock_guard lock(mu);
  EXPECT_EQ(ports.size(), 1u);
}

TEST(Envelope, ListsAHundredThousandEntriesInTheServersOrder) {
  constexpr int kEntries = 100000;
  std::string listing = R"({"status":"success","data":[)";
  // The index goes into name, url and size, so a record shows its own place in the list: entry
  // 99999 is "f99999" with size 99999.
  for (int i = 0; i < kEntries; ++i) {
    if (i > 0) listing += ',';
    listing += R"({"name":"f)" + std::to_string(i) + R"(","url":"/v1/file/big/f)" +
               std::to_string(i) + R"(","size":)" + std::to_string(i) +
               R"(,"modified":"2015-03-01T10:20:30.5Z","isDir":false})";
  }
  listing += "]}";
  std::string requested;
  LoopbackServer server([&](httplib::Server& s) {
    s.Get(".*", [&](const httplib::Request& req, httplib::Response& res) {
      requested = req.path;
      res.set_content(listing, "application/json");
    });
  });
  auto client = ClientFor(server.url());
  // A folder can be put together by hand instead of fetched. IsDir has to be set, because Children
  // of anything else returns an empty list without asking the server.
  File folder(client);
  folder.IsDir = true;
  folder.URL = "/v1/file/big/";
  Result<std::vector<File>> children = folder.Children();
  ASSERT_THAT(children, IsOk());
  EXPECT_EQ(requested, "/v1/properties/file/big/");
  // Fatal, since the first and last entries are indexed next. The count and these two ends
  // together show that nothing was lost and the order kept.
  ASSERT_EQ(children->size(), std::size_t(kEntries));
  EXPECT_EQ((*children)[0].Name, "f0");
  EXPECT_EQ((*children)[kEntries - 1].Size, kEntries - 1);
  EXPECT_EQ((*children)[kEntries - 1].client(), client);
}

TEST(Envelope, ChildrenOfAFileAndBadDatesNeedNoRequest) {
  // A request sent to this address would fail, so the successful result of Children below means
  // that none was sent.
  auto client = ClientFor("http://127.0.0.1:1");  // nothing listens there
  // IsDir is left false here, which makes this record a file.
  File file(client);
  file.URL = "/v1/file/a.txt";
  Result<std::vector<File>> none = file.Children();
  ASSERT_THAT(none, IsOk());
  EXPECT_TRUE(none->empty());

  file.Modified = "yesterday";
  EXPECT_THAT(file.ModifiedTime(),
              HasErrorText("Brinmoor instance has a bad Modified date! parsing time "
                           "\"yesterday\": not an RFC 3339 time"));
  // An empty date is no error: it yields the zero time, which callers can recognise with IsZero.
  file.Modified = "";
  EXPECT_THAT(file.ModifiedTime(), IsOk());
  EXPECT_TRUE(base::IsZero(*file.ModifiedTime()));

  Token t;
  t.Expires = "soon";
  // 10:20:30.25 at +01:00 is 09:20:30.25 in UTC, the value expected below. The two dates are
  // parsed independently, so the bad Expires does not spoil Created.
  t.Created = "2015-03-01T10:20:30.25+01:00";
  EXPECT_THAT(t.ExpiresTime(), HasErrorText("Brinmoor instance has bad Expired date!"));
  ASSERT_THAT(t.CreatedTime(), IsOk());
  EXPECT_EQ(*t.CreatedTime(), base::Time(sys_days(2015y / 3 / 1) + 9h + 20min + 30s + 250ms));

  // Paths outside "/v1/file/" are refused before a request is made, with different texts for a
  // file and for a folder.
  EXPECT_THAT(file.Move("/docs/x.txt"), HasErrorText("Invalid file path"));
  EXPECT_THAT(client->NewFolder("/docs/x"), HasErrorText("Invalid folder path"));
}

TEST(Envelope, NewFromClientRefusesBadInput) {
  // A null client comes back as an error value and is not dereferenced.
  EXPECT_THAT(NewFromClient(nullptr, "http://127.0.0.1:1", "u", "p"),
              HasErrorText("Nil http client passed in!"));
  // The port must be a number. The error repeats the whole URL and then the part that is wrong,
  // colon included.
  EXPECT_THAT(NewFromClient(std::make_shared<HttpClient>(), "http://h:port/", "u", "p"),
              HasErrorText("Error Parsing brinmoor URL: parse \"http://h:port/\": invalid port "
                           "\":port\" after host"));
}

TEST(Tokens, RequestCarriesOnlyWhatWasAskedAndTheAnswerReplacesIt) {
  Recorder recorder;
  LoopbackServer server([&](httplib::Server& s) {
    s.Post("/v1/auth/token/", [&](const httplib::Request& req, httplib::Response& res) {
      recorder.Add(req);
      res.set_content(
          R"({"status":"success","data":{"token":"secret","id":"42","name":"Brinmoor-Sync: laptop","created":"2015-03-01T10:20:30Z"}})",
          "application/json");
    });
  });
  auto client = ClientFor(server.url());
  // Empty texts and a default ZonedTime mean "not asked for". They must be absent from the body,
  // not sent as empty values.
  Result<Token> plain = client->NewToken("Brinmoor-Sync: laptop", "", "", ZonedTime());
  ASSERT_THAT(plain, IsOk());
  EXPECT_EQ(plain->Token, "secret");
  EXPECT_EQ(plain->ID, "42");
  EXPECT_EQ(plain->Name, "Brinmoor-Sync: laptop");
  EXPECT_EQ(plain->Created, "2015-03-01T10:20:30Z");
  EXPECT_EQ(plain->client(), client);

  // 31 December 2015, 23:00 at +01:00, with a fraction that is not sent.
  base::Time expiry = base::Time(sys_days(2015y / 12 / 31) + 22h) + 750ms;
  // The server gives this call the same record as the first, which has no resource, so the
  // Resource seen below can only come from the request. The second argument of ZonedTime is the
  // offset in seconds.
  Result<Token> dated = client->NewToken("n", "/v1/file/docs", "r", ZonedTime(expiry, 3600));
  ASSERT_THAT(dated, IsOk());
  EXPECT_EQ(dated->Resource, "/v1/file/docs");  // kept: the server left it out

  std::vector<Seen> seen = recorder.All();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].header("Content-Type"), "application/x-www-form-urlencoded; charset=UTF-8");
  // Comparing the whole object also proves that resource, permission and expires were left out.
  EXPECT_EQ(nlohmann::json::parse(seen[0].body),
            nlohmann::json({{"name", "Brinmoor-Sync: laptop"}}));
  EXPECT_EQ(nlohmann::json::parse(seen[1].body),
            nlohmann::json({{"name", "n"},
                            {"resource", "/v1/file/docs"},
                            {"permission", "r"},
                            {"expires", "2015-12-31T23:00:00+01:00"}}));
}

// The upload tests read the raw request the client sent.
class UploadShape : public ::testing::Test {
 protected:
  void SetUp() override {
    // The handler reads answer_ when a request arrives, so a test can change it between two
    // uploads without a new server.
    server_ = std::make_unique<RawServer>([&](const RawRequest& req) {
      // The server closes each connection after its answer, and says so.
      return answer(req, "Connection: close\r\n");
    });
    client_ = ClientFor(server_->url());
    // dest_ has to be made after client_, because the record keeps the client it is given.
    dest_ = File(client_);
    dest_.IsDir = true;
    dest_.URL = "/v1/file/docs";
  }

  // An upload is taken (or refused with answer_); anything else gets a file record.
  std::string answer(const RawRequest& req, const std::string& extraHeaders) const {
    // extraHeaders comes from the caller because the two kinds of server differ: the fixture's
    // announces the close, and the dropping one leaves its connections open by adding nothing.
    if (req.method == "POST") {
      if (answer_ == 201) {
        return "HTTP/1.1 201 Created\r\n" + extraHeaders + "Content-Length: 0\r\n\r\n";
      }
      // The length of 6 is that of "<html>"; the two must change together, or the client would
      // wait for more or stop short.
      return "HTTP/1.1 " + std::to_string(answer_) + " Refused\r\n" + extraHeaders +
             "Content-Type: text/html\r\nContent-Length: 6\r\n\r\n<html>";
    }
    std::string body =
        nlohmann::json({{"status", "success"}, {"data", {{"name", "got"}, {"url", req.target}}}})
            .dump();
    return "HTTP/1.1 200 OK\r\n" + extraHeaders + "Content-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
  }

  // The last upload the server took.
  RawRequest lastUpload() {
    std::vector<RawRequest> all = server_->Requests();
    // Searched from the end, as a successful upload is followed by a GET for the new record and
    // the last request is then not the upload.
    for (auto it = all.rbegin(); it != all.rend(); ++it) {
      if (it->method == "POST") return *it;
    }
    return {};
  }

  // Builds the body expected for one file, byte for byte. The name must be given as it appears on
  // the wire, with its quotes already escaped.
  static std::string wire(const RawRequest& r, std::string_view name, std::string_view content) {
    std::string type = r.Header("Content-Type");
    // The client chooses the boundary, so it is read back from the request. 9 is the length of
    // "boundary=", and the boundary is taken to be the last parameter: "multipart/form-data;
    // boundary=abc" gives "abc".
    std::string boundary = type.substr(type.find("boundary=") + 9);
    return "--" + boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" +
           std::string(name) + "\"\r\nContent-Type: application/octet-stream\r\n\r\n" +
           std::string(content) + "\r\n--" + boundary + "--\r\n";
  }

  int answer_ = 201;
  // Members are destroyed from the last to the first, so the record and the client go before the
  // server they talk to.
  std::unique_ptr<RawServer> server_;
  std::shared_ptr<Client> client_;
  File dest_;
};

TEST_F(UploadShape, SendsExactlyTheDeclaredLength) {
  struct Row {
    const char* name;
    std::string fileName;
    std::string source;
    // The length declared to the client, which governs what is sent: a source of 10 bytes with a
    // size of 4 sends "0123" only.
    std::int64_t size;
    std::string sent;
    std::string wireName;
  } rows[] = {
      {"empty file", "empty.txt", "", 0, "", "empty.txt"},
      {"source longer than size", "long.txt", "0123456789", 4, "0123", "long.txt"},
      {"small reads", "chunks.bin", std::string(100000, 'z'), 100000, std::string(100000, 'z'),
       "chunks.bin"},
      {"quotes in the name", "say \"hi\".txt", "x", 1, "x", "say \\\"hi\\\".txt"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    StringReader source(row.source, 777);
    Result<File> up = client_->UploadFromReader(row.fileName, source, row.size, ZonedTime(), dest_);
    ASSERT_THAT(up, IsOk());
    EXPECT_EQ(up->Name, "got");  // the record fetched after the upload
    RawRequest r = lastUpload();
    EXPECT_EQ(r.target, "/v1/file/docs");
    EXPECT_EQ(r.body, wire(r, row.wireName, row.sent));
    EXPECT_EQ(r.Header("Content-Length"), std::to_string(r.body.size()));
    // The length can be worked out before the source is read. The name counts in its escaped form:
    // the one with quotes has 12 characters but takes 14 bytes on the wire.
    EXPECT_EQ(static_cast<std::int64_t>(r.body.size()),
              multipartOverhead() + 4 + static_cast<std::int64_t>(row.wireName.size()) + row.size);
    // The body goes with a declared length, not in chunks, and a default ZonedTime leaves the
    // modification header out.
    EXPECT_EQ(r.Header("Transfer-Encoding"), "");
    EXPECT_EQ(r.Header("Expect"), "");
    EXPECT_EQ(r.Header("Bm-Modified"), "");
    EXPECT_THAT(r.Header("Content-Type"), HasSubstr("multipart/form-data; boundary="));
  }
}

// A server may close a kept connection for idleness just as the client sends an upload over
// it. The upload goes out again over a new connection, whole; one too large to keep in memory
// goes over a new connection from the start.
TEST_F(UploadShape, AnUploadOverAConnectionTheServerDropsIsSentAgainWhole) {
  // This test talks to its own server, since the fixture's closes each connection and would leave
  // none to be reused and dropped.
  DroppingServer server([&](const RawRequest& req) { return answer(req, ""); });
  std::shared_ptr<Client> client = ClientFor(server.url());
  File dest(client);
  dest.IsDir = true;
  dest.URL = "/v1/file/docs";
  // Leaves a kept connection for the first upload.
  ASSERT_THAT(client->GetFile("/v1/file/docs"), IsOk());

  struct Row {
    const char* name;
    // 200000 bytes and 3 MiB lie on either side of the size up to which the client keeps an upload
    // in memory. The first loses one attempt and repeats it; the second cannot be repeated and so
    // must not risk a kept connection.
    std::int64_t size;
    std::size_t droppedUploads;  // uploads sent over a kept connection and dropped with it
  } rows[] = {
      {"kept in memory", 200000, 1},
      {"too large to keep", 3 * 1024 * 1024, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The server's lists hold the GET requests as well, and a dropped GET must not count as a
    // dropped upload.
    auto postsIn = [](const std::vector<RawRequest>& all) {
      std::vector<RawRequest> posts;
      for (const RawRequest& r : all) {
        if (r.method == "POST") posts.push_back(r);
      }
      return posts;
    };
    // The list of dropped requests runs on across the rows: the first row leaves one upload in it,
    // so only the difference tells what this row added.
    const std::size_t droppedBefore = postsIn(server.Dropped()).size();
    // No two neighbouring stretches alike, so that content sent from the wrong place shows.
    std::string content(static_cast<std::size_t>(row.size), '\0');
    // The pattern repeats every 23 bytes, which does not divide a block size such as 65536: the
    // second such block starts with 'j', not with 'a'.
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('a' + i % 23);
    StringReader source(content, 65536);
    Result<File> up = client->UploadFromReader("big.bin", source, row.size, ZonedTime(), dest);
    ASSERT_THAT(up, IsOk());
    EXPECT_EQ(up->Name, "got");
    EXPECT_EQ(postsIn(server.Dropped()).size() - droppedBefore, row.droppedUploads);
    std::vector<RawRequest> taken = postsIn(server.Answered());
    ASSERT_FALSE(taken.empty());
    // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of content.
    EXPECT_TRUE(taken.back().body == wire(taken.back(), "big.bin", content))
        << "the upload the server took is the whole body, once";
  }
}

TEST_F(UploadShape, ModificationTimeIsSentInWholeSecondsInItsOwnZone) {
  // 04:50:30 UTC at an offset of 19800 seconds, or 5 hours 30 minutes, is 10:20:30 local time. The
  // 999 ms are cut off; rounding would give second 31.
  base::Time t = base::Time(sys_days(2015y / 3 / 1) + 4h + 50min + 30s) + 999ms;
  StringReader source("abc");
  ASSERT_THAT(client_->UploadFromReader("a.txt", source, 3, ZonedTime(t, 5 * 3600 + 1800), dest_),
              IsOk());
  EXPECT_EQ(lastUpload().Header("Bm-Modified"), "2015-03-01T10:20:30+05:30");
}

TEST_F(UploadShape, FailuresOfTheServerAndOfTheSource) {
  File notDir(client_);
  notDir.URL = "/v1/file/docs/a.txt";
  StringReader unused("abc");
  EXPECT_THAT(client_->UploadFromReader("a.txt", unused, 3, ZonedTime(), notDir),
              HasErrorText("Destination is not a directory."));
  // The destination is checked first, so the refusal costs no request.
  EXPECT_TRUE(server_->Requests().empty());

  // The refusal carries HTML, not an envelope. For an upload the client still makes a BMError of
  // it, with status "fail" and the standard name of code 403 as its message, not the server's own
  // word "Refused". GetFile would report a decode error for such a body.
  answer_ = 403;
  StringReader refused("abc");
  Result<File> forbidden = client_->UploadFromReader("a.txt", refused, 3, ZonedTime(), dest_);
  ASSERT_THAT(forbidden, StatusIs(kBMError));
  const BMError* e = AsBMError(forbidden.status());
  EXPECT_EQ(e->status, "fail");
  EXPECT_EQ(e->statusCode, 403);
  EXPECT_EQ(e->message, "Forbidden");
  EXPECT_EQ(e->url, server_->url() + "/v1/file/docs");

  // The server accepts again, so that the failures below can only come from the source.
  answer_ = 201;
  StringReader shortSource("abc");
  // The declared length of 10 is already promised to the server when the source runs dry after 3
  // bytes, so the upload must fail and not pass as a shorter file.
  Result<File> cut = client_->UploadFromReader("a.txt", shortSource, 10, ZonedTime(), dest_);
  EXPECT_THAT(cut, StatusIs(kTransportError));
  EXPECT_THAT(cut.status().text(), HasSubstr("the upload source ended after 3 of 10 bytes"));

  // An error raised by the source itself reaches the caller with its own text, not as a general
  // transport failure.
  testing::FailingReader broken(5, "disk on fire");
  EXPECT_THAT(client_->UploadFromReader("a.txt", broken, 10, ZonedTime(), dest_),
              HasErrorText("disk on fire"));
}

}  // namespace
}  // namespace brinmoor::brinmoorclient
