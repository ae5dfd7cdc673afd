// Servers that misbehave below the envelope: answers that are not HTTP, bodies cut off,
// connections dropped, servers that never answer. Each gives the HTTP client's error, never a
// crash, a hang or a BMError.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "brinmoorclient/client.h"
#include "brinmoorclient/curl_handles.h"
#include "brinmoorclient/fault.h"
#include "brinmoorclient/file.h"
#include "loopback.h"
#include "support/periods.h"
#include "support/status_matchers.h"
#include "util/periods.h"

namespace brinmoor::brinmoorclient {
namespace {

using namespace std::chrono;
using testing::ClientFor;
using testing::FullServer;
using ::testing::HasSubstr;
using testing::IsOk;
using testing::RawRequest;
using testing::RawServer;
using testing::SilentServer;
using testing::StatusIs;

// Fills in the File by hand instead of asking GetFile, which would itself fail against these
// servers before a download could be tried.
File remoteFile(const std::shared_ptr<Client>& client) {
  File f(client);
  f.URL = "/v1/file/a.bin";
  return f;
}

// Reads `f` to its end or first error.
Status drain(File& f, std::string* content = nullptr) {
  char buffer[4096];
  while (true) {
    Result<std::size_t> got = f.Read(buffer, sizeof buffer);
    if (!got) return got.status();
    // Zero bytes means a normal end, so a cut-off download is noticed here only if Read reports it
    // as an error.
    if (*got == 0) return Status();
    // Appended block by block, so `content` keeps what arrived before an error.
    if (content != nullptr) content->append(buffer, *got);
  }
}

TEST(Transport, BrokenAnswersGiveTheHttpClientsError) {
  struct Row {
    const char* name;
    std::string answer;
    const char* text;  // part of the error text
  } rows[] = {
      {"not HTTP", "garbage garbage garbage\r\n\r\n", ""},
      {"dropped without an answer", "", "Empty reply from server"},
      {"body cut off", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"status\":", ""},
      {"bad status line", "HTTP/1.1 abc\r\n\r\n", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The lambda refers to `row`, which is fine because the server is destroyed, and its thread
    // joined, at the end of this turn of the loop.
    RawServer server([&](const RawRequest&) { return row.answer; });
    auto client = ClientFor(server.url());
    Result<File> got = client->GetFile("/v1/file/a");
    EXPECT_THAT(got, StatusIs(kTransportError));
    EXPECT_THAT(got.status().text(), HasSubstr(row.text));
    // The same broken answer is tried on the second way in, the streamed download, which must give
    // the same kind of error as the lookup.
    File f = remoteFile(client);
    EXPECT_THAT(drain(f), StatusIs(kTransportError));
  }
}

TEST(Transport, ADownloadCutOffIsAnErrorNotAShortFile) {
  std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\n";
  RawServer server([&](const RawRequest&) { return head + std::string(300000, 'x'); });
  auto client = ClientFor(server.url());
  File f = remoteFile(client);
  std::string content;
  Status s = drain(f, &content);
  EXPECT_THAT(s, StatusIs(kTransportError));
  // The bytes that did arrive are all handed over before the error, 300000 of the 1000000
  // announced.
  EXPECT_EQ(content.size(), 300000u);
}

TEST(Transport, TheWholeRequestTimeOutCoversConnectingAnswerAndBody) {
  // The kernel completes the connection although nobody accepts it, so the 300 ms run out while
  // the client waits for an answer.
  SilentServer silent;
  auto client = ClientFor(silent.url(), "u", "p", milliseconds(300));
  Result<File> got = client->GetFile("/v1/file/a");
  EXPECT_THAT(got, StatusIs(kTransportError));
  EXPECT_THAT(got.status().text(), HasSubstr("Timeout was reached"));

  // Headers and part of the body arrive, then the server goes quiet with the connection open.
  RawServer stalls(
      [](const RawRequest&) {
        return "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + std::string(10, 'x');
      },
      /*keepOpen=*/true);
  // The server has to keep the connection open here: a close after 10 of the 1000 bytes would be a
  // cut-off body, not a time-out.
  auto stalled = ClientFor(stalls.url(), "u", "p", milliseconds(300));
  File f = remoteFile(stalled);
  Status s = drain(f);
  EXPECT_THAT(s, StatusIs(kTransportError));
  EXPECT_THAT(s.text(), HasSubstr("Timeout was reached"));
}

// Shortens the connect time-out and the stall limit for one test.
class ShortWaits {
 public:
  // shortened() is static because it runs while scope_ is being initialised. It starts from the
  // current periods and changes two of them, leaving the others as they are.
  ShortWaits() : scope_(shortened()) {}

 private:
  static util::Periods shortened() {
    util::Periods periods = util::CurrentPeriods();
    periods.connect = 1s;
    periods.stall = 1s;
    return periods;
  }
  testing::ScopedPeriods scope_;
};

TEST(Transport, WithoutAWholeRequestTimeOutAServerThatStallsStillEndsTheRequest) {
  // Declared ahead of the servers and clients, so the short periods are in force for every request
  // below and until all of them are gone.
  ShortWaits waits;
  FullServer full;
  // Were the queue not full, the first row would connect and end as "Operation too slow" instead
  // of a connect time-out.
  ASSERT_TRUE(full.full());
  SilentServer silent;
  RawServer partial(
      [](const RawRequest&) {
        return std::string("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n") +
               R"({"status":"success","data":[)";
      },
      /*keepOpen=*/true);
  struct Row {
    const char* name;
    std::string url;
    const char* text;
  } rows[] = {
      {"takes no connection", full.url(), "Timeout was reached"},
      {"connects and says nothing", silent.url(), "Operation too slow"},
      {"answers in part and goes quiet", partial.url(), "Operation too slow"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // ClientFor's default time-out of 0 leaves the connect time-out and the stall limit as what
    // ends these requests.
    auto client = ClientFor(row.url);  // no whole-request time-out
    Result<File> got = client->GetFile("/v1/file/a");
    EXPECT_THAT(got, StatusIs(kTransportError));
    EXPECT_THAT(got.status().text(), HasSubstr(row.text));
    // The listing and the download are tried as well, since each of them must end by itself and
    // not just the lookup.
    File folder(client);
    folder.IsDir = true;
    folder.URL = "/v1/file/a/";
    EXPECT_THAT(folder.Children(), StatusIs(kTransportError));
    File f = remoteFile(client);
    Status read = drain(f);
    EXPECT_THAT(read, StatusIs(kTransportError));
    EXPECT_THAT(read.text(), HasSubstr(row.text));
  }
}

// A server that accepts and says nothing is given up soon by the small requests (an entry's
// record, a listing, a folder made), without a time-out set; a download waits for the stall
// limit alone, an answer that has begun is watched by the stall rule, and a time-out the user
// set wins over the program's own limit.
TEST(Transport, SmallRequestsGiveUpOnAServerThatDoesNotBeginToAnswer) {
  util::Periods periods = util::CurrentPeriods();
  periods.connect = 5s;
  periods.stall = 1s;
  periods.answer = 300ms;
  testing::ScopedPeriods scope(periods);
  SilentServer silent;
  RawServer partial(
      [](const RawRequest&) {
        return std::string("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n") +
               R"({"status":"success","data":[)";
      },
      /*keepOpen=*/true);
  constexpr const char* kNoAnswer = "No answer began within 300 milliseconds";
  struct Row {
    const char* name;
    std::string url;
    milliseconds timeout;  // the whole-request time-out set, 0 for none
    const char* small;     // part of the small requests' error
    const char* download;  // part of the download's error; null: the record alone is asked
  } rows[] = {
      {"says nothing, no time-out set", silent.url(), 0ms, kNoAnswer, "Operation too slow"},
      {"says nothing, a longer time-out set", silent.url(), 1000ms, "Timeout was reached",
       "Timeout was reached"},
      // The stall rule takes seconds to see a stall; one request shows it.
      {"begins to answer and goes quiet", partial.url(), 0ms, "Operation too slow", nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto client = ClientFor(row.url, "u", "p", row.timeout);
    Result<File> got = client->GetFile("/v1/file/a");
    EXPECT_THAT(got, StatusIs(kTransportError));
    EXPECT_THAT(got.status().text(), HasSubstr(row.small));
    EXPECT_EQ(FaultOf(got.status()), Fault::kTimedOut);
    if (row.download == nullptr) continue;
    File folder(client);
    folder.IsDir = true;
    folder.URL = "/v1/file/a/";
    Result<std::vector<File>> children = folder.Children();
    EXPECT_THAT(children, StatusIs(kTransportError));
    EXPECT_THAT(children.status().text(), HasSubstr(row.small));
    EXPECT_THAT(client->NewFolder("/v1/file/b/"), StatusIs(kTransportError));
    File f = remoteFile(client);
    Status read = drain(f);
    EXPECT_THAT(read, StatusIs(kTransportError));
    EXPECT_THAT(read.text(), HasSubstr(row.download));
  }
}

TEST(Transport, ARefusedConnectionLeavesTheClientUsable) {
  // The test counts on nothing listening on port 1, so the connection is refused at once instead
  // of timing out.
  auto client = ClientFor("http://127.0.0.1:1");
  Result<File> first = client->GetFile("/v1/file/a");
  EXPECT_THAT(first, StatusIs(kTransportError));
  EXPECT_THAT(first.status().text(), HasSubstr("Couldn't connect to server"));
  // The second call goes through the same client, to show that it can still make a request and
  // report its error after a failed connection.
  Result<File> second = client->GetFile("/v1/file/a");
  EXPECT_THAT(second, StatusIs(kTransportError));
}

}  // namespace
}  // namespace brinmoor::brinmoorclient
