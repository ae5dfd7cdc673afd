// Every operation of the client against the stand-in server over loopback: records and
// listings, downloads, uploads, folders, moves, deletes, tokens, refusals and injected faults.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <random>
#include <thread>

#include "brinmoorclient/client.h"
#include "brinmoorclient/curl_handles.h"
#include "brinmoorclient/file.h"
#include "brinmoorclient/token.h"
#include "support/devserver_process.h"
#include "support/readers.h"
#include "support/status_matchers.h"
#include "support/temp_dir.h"

namespace brinmoor::brinmoorclient {
namespace {

using namespace std::chrono;
using testing::DevServerProcess;
using ::testing::ElementsAre;
using testing::HasErrorText;
using ::testing::HasSubstr;
using testing::IsOk;
using testing::ReadFile;
using testing::StatusIs;
using testing::StringReader;
using testing::WriteAt;
using testing::WriteFile;
using Fault = DevServerProcess::FaultAction;

// The seed is fixed, so a failure repeats with the same bytes, and a shorter result is the
// beginning of a longer one. Varied bytes show up a lost, doubled or swapped block, which a run of
// one letter would hide.
std::string randomBytes(std::size_t n) {
  std::mt19937 gen(42);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen());
  return s;
}

// Reads the time of an existing file to the nanosecond. Callers floor it to seconds where the
// server's answer has no fraction.
base::Time mtimeOf(const std::filesystem::path& p) {
  struct stat st;
  ::stat(p.c_str(), &st);
  return base::Time(seconds(st.st_mtim.tv_sec) + nanoseconds(st.st_mtim.tv_nsec));
}

// Lets a test read the fields of an error without a null check: for a status that is no BMError
// the fields come from kNone, so the comparison fails instead of crashing. The result is a
// reference, so callers read the field in the same expression, while the status is still alive.
const BMError& bm(const Status& s) {
  static const BMError kNone{"", "", -1, "not a BMError: " + s.text()};
  const BMError* e = AsBMError(s);
  return e != nullptr ? *e : kNone;
}

// The test framework makes a new fixture object for each test, so each one has its own server
// process and starts without files left by another. client_ is declared after server_ and is
// therefore released first.
class AgainstDevServer : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here keeps the test body from running, so no test goes on without a server.
    ASSERT_TRUE(server_.ok()) << server_.startError();
    client_ = connect(server_.password());
  }

  // Makes a further client for the same server and user, with another secret or time limit.
  // ASSERT_THAT cannot be used in a function that returns a value, hence the expectation and the
  // null pointer on failure.
  std::shared_ptr<Client> connect(const std::string& secret, milliseconds timeout = {}) {
    auto made = NewFromClient(std::make_shared<HttpClient>(timeout), server_.baseUrl(),
                              server_.user(), secret);
    EXPECT_THAT(made, IsOk());
    return made.ok() ? *made : nullptr;
  }

  // Reads from where the file stands until a read of 0 bytes marks the end. An error discards what
  // had arrived, so a broken download cannot pass for a short file. The file is not closed here: a
  // test that wants the content again from the start calls Close first.
  Result<std::string> download(File& f) {
    std::string content;
    char buffer[65536];
    while (true) {
      Result<std::size_t> got = f.Read(buffer, sizeof buffer);
      if (!got) return got.status();
      if (*got == 0) break;
      content.append(buffer, *got);
    }
    return content;
  }

  DevServerProcess server_;
  std::shared_ptr<Client> client_;
};

TEST_F(AgainstDevServer, RecordsAndListings) {
  WriteFile(server_.root() / "docs/report.txt", "twelve bytes");
  WriteFile(server_.root() / "docs/b.txt", "b");
  std::filesystem::create_directories(server_.root() / "docs/sub");

  Result<File> slash = client_->GetFile("/v1/file/docs/");
  Result<File> plain = client_->GetFile("/v1/file/docs");
  ASSERT_THAT(slash, IsOk());
  ASSERT_THAT(plain, IsOk());
  // The trailing slash is dropped from the record's URL, so both spellings name one folder.
  EXPECT_EQ(slash->URL, plain->URL);
  EXPECT_TRUE(plain->IsDir);
  EXPECT_EQ(plain->Name, "docs");

  Result<File> report = client_->GetFile("/v1/file/docs/report.txt");
  ASSERT_THAT(report, IsOk());
  EXPECT_FALSE(report->IsDir);
  EXPECT_EQ(report->Size, 12);
  EXPECT_EQ(report->URL, "/v1/file/docs/report.txt");
  EXPECT_EQ(report->FullURL(), server_.baseUrl() + "/v1/file/docs/report.txt");
  ASSERT_TRUE(report->Permissions.has_value());
  // The server writes whole seconds.
  ASSERT_THAT(report->ModifiedTime(), IsOk());
  EXPECT_EQ(*report->ModifiedTime(), floor<seconds>(mtimeOf(server_.root() / "docs/report.txt")));

  Result<std::vector<File>> children = plain->Children();
  ASSERT_THAT(children, IsOk());
  std::vector<std::string> names;
  for (const File& c : *children) {
    names.push_back(c.Name);
    // A child carries the client of its parent, which lets it be listed, read or moved without
    // being fetched again.
    EXPECT_EQ(c.client(), client_);
  }
  // ElementsAre checks the order too, and the next line relies on it when it takes index 2 as
  // "sub".
  EXPECT_THAT(names, ElementsAre("b.txt", "report.txt", "sub"));
  EXPECT_TRUE((*children)[2].IsDir);
  // Asking a plain file for children is no error; the answer is an empty list.
  Result<std::vector<File>> ofFile = report->Children();
  ASSERT_THAT(ofFile, IsOk());
  EXPECT_TRUE(ofFile->empty());

  Result<File> missing = client_->GetFile("/v1/file/docs/nothing.txt");
  EXPECT_TRUE(IsNotFound(missing.status()));
  EXPECT_EQ(bm(missing.status()).status, "fail");
  // The error names the address that was asked, under /v1/properties/, and not the /v1/file/ form
  // a record's URL has.
  EXPECT_EQ(bm(missing.status()).url, server_.baseUrl() + "/v1/properties/file/docs/nothing.txt");
}

// A server that writes the fraction of a second, in a zone of its own: the time is read back to
// the nanosecond, as the same instant.
TEST(AgainstZonedDevServer, ReadsTimesWithFractionsInAnyZone) {
  DevServerProcess server({.fractions = true, .zone = "+05:30"});
  ASSERT_TRUE(server.ok()) << server.startError();
  const std::filesystem::path file = server.root() / "a.txt";
  // 22:40:30 UTC is 04:10:30 on the following day at +05:30, so the text expected below differs in
  // date as well as hour while the instant is equal.
  const base::Time when = base::Time(sys_days(2015y / 3 / 1) + 22h + 40min + 30s) + 599999904ns;
  // A fatal failure inside a helper only leaves the helper; this wrapper makes it end the test
  // too.
  ASSERT_NO_FATAL_FAILURE(WriteAt(file, "a", when));

  auto client = NewFromClient(std::make_shared<HttpClient>(), server.baseUrl(), server.user(),
                              server.password());
  ASSERT_THAT(client, IsOk());
  Result<File> record = (*client)->GetFile("/v1/file/a.txt");
  ASSERT_THAT(record, IsOk());
  EXPECT_EQ(record->Modified, "2015-03-02T04:10:30.599999904+05:30");
  EXPECT_EQ(*record->ModifiedTime(), when);
  Result<File> top = (*client)->GetFile("/v1/file/");
  ASSERT_THAT(top, IsOk());
  // The time is checked in a listing as well as in a single record.
  Result<std::vector<File>> listed = top->Children();
  ASSERT_THAT(listed, IsOk());
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(*(*listed)[0].ModifiedTime(), when);
}

TEST_F(AgainstDevServer, DownloadStreamsAndStartsOverAfterClose) {
  // 3 MiB are 48 full buffers of the download helper, and the 17 bytes more leave a last one
  // partly filled, so the loop has to cope with many reads and an uneven end.
  std::string content = randomBytes(3 * 1024 * 1024 + 17);
  WriteFile(server_.root() / "big.bin", content);
  WriteFile(server_.root() / "empty.bin", "");
  Result<File> big = client_->GetFile("/v1/file/big.bin");
  ASSERT_THAT(big, IsOk());

  char head[10];
  ASSERT_THAT(big->Read(head, sizeof head), IsOk());
  EXPECT_EQ(std::string(head, 10), content.substr(0, 10));
  // Closing after 10 bytes abandons the transfer. Without it the next read would go on from byte
  // 10 instead of asking for the file again.
  ASSERT_THAT(big->Close(), IsOk());
  Result<std::string> all = download(*big);  // from the start again
  ASSERT_THAT(all, IsOk());
  EXPECT_EQ(*all, content);
  EXPECT_THAT(big->Close(), IsOk());
  // A second Close in a row must succeed as well, so cleaning up needs no record of whether the
  // file is open.
  EXPECT_THAT(big->Close(), IsOk());

  Result<File> empty = client_->GetFile("/v1/file/empty.bin");
  ASSERT_THAT(empty, IsOk());
  Result<std::string> nothing = download(*empty);
  ASSERT_THAT(nothing, IsOk());
  EXPECT_EQ(*nothing, "");

  // A download of a file that went away is a BMError made from the HTTP code.
  std::filesystem::remove(server_.root() / "big.bin");
  // The record was fetched while the file existed. Closing makes the next read send a new request,
  // which is the one that finds the file gone.
  ASSERT_THAT(big->Close(), IsOk());
  char byte;
  Result<std::size_t> gone = big->Read(&byte, 1);
  ASSERT_TRUE(IsNotFound(gone.status()));
  EXPECT_EQ(bm(gone.status()).status, "fail");
  EXPECT_EQ(bm(gone.status()).message, "Not Found");
  // Here the address is the download's own, under /v1/file/, unlike the one in an error from
  // GetFile.
  EXPECT_EQ(bm(gone.status()).url, server_.baseUrl() + "/v1/file/big.bin");
}

TEST_F(AgainstDevServer, UploadsStampTheTimeAndNeverReplace) {
  std::filesystem::create_directories(server_.root() / "docs");
  Result<File> docs = client_->GetFile("/v1/file/docs");
  ASSERT_THAT(docs, IsOk());

  // The 400 ms are there to be lost: the upload is stamped 16:20:30.4, and the server's record
  // gives 16:20:30.
  base::Time when = base::Time(sys_days(2015y / 3 / 1) + 16h + 20min + 30s) + 400ms;
  std::string content = randomBytes(700000);
  StringReader source(content, 4096);
  Result<File> up = client_->UploadFromReader("new file.bin", source, std::int64_t(content.size()),
                                              ZonedTime(when, -6 * 3600), *docs);
  ASSERT_THAT(up, IsOk());
  EXPECT_EQ(up->URL, "/v1/file/docs/new file.bin");
  EXPECT_EQ(up->Size, std::int64_t(content.size()));
  ASSERT_THAT(up->ModifiedTime(), IsOk());
  EXPECT_EQ(*up->ModifiedTime(), floor<seconds>(when));
  EXPECT_EQ(ReadFile(server_.root() / "docs/new file.bin"), content);

  StringReader again("other");
  Result<File> twice = client_->UploadFromReader("new file.bin", again, 5, ZonedTime(), *docs);
  // A name already taken is answered with 409, and the file on disk must still hold the first
  // upload.
  EXPECT_EQ(bm(twice.status()).statusCode, 409);
  EXPECT_EQ(ReadFile(server_.root() / "docs/new file.bin"), content);

  // Update replaces the content in place.
  StringReader replacement("replaced");
  ASSERT_THAT(up->Update(replacement, 8), IsOk());
  EXPECT_EQ(ReadFile(server_.root() / "docs/new file.bin"), "replaced");

  // A size of 0 must still create the file and return its record.
  StringReader none("");
  Result<File> empty = client_->UploadFromReader("zero.txt", none, 0, ZonedTime(), *docs);
  ASSERT_THAT(empty, IsOk());
  EXPECT_EQ(empty->Size, 0);

  // A local file with the name, size and time the file system gives.
  testing::TempDir local;
  WriteFile(local.path() / "local.txt", "from disk");
  Result<File> fromDisk = client_->UploadFile(local.path() / "local.txt", *docs);
  ASSERT_THAT(fromDisk, IsOk());
  EXPECT_EQ(fromDisk->Name, "local.txt");
  // The record carries the local file's modification time, cut to whole seconds, not the moment of
  // the upload.
  EXPECT_EQ(*fromDisk->ModifiedTime(), floor<seconds>(mtimeOf(local.path() / "local.txt")));
}

TEST_F(AgainstDevServer, FoldersMovesAndDeletes) {
  // A folder is made in a folder that exists; nothing is made on the way.
  EXPECT_TRUE(IsNotFound(client_->NewFolder("/v1/file/a/b")));
  EXPECT_FALSE(std::filesystem::exists(server_.root() / "a"));
  ASSERT_THAT(client_->NewFolder("/v1/file/a"), IsOk());
  ASSERT_THAT(client_->NewFolder("/v1/file/a/b"), IsOk());
  EXPECT_TRUE(std::filesystem::is_directory(server_.root() / "a/b"));
  Status exists = client_->NewFolder("/v1/file/a/b");
  EXPECT_THAT(exists.text(), HasSubstr("Folder already exists"));
  // The top folder exists from the start, so making it is refused like any other duplicate.
  EXPECT_THAT(client_->NewFolder("/v1/file/").text(), HasSubstr("Folder already exists"));

  WriteFile(server_.root() / "a/b/report.txt", "r");
  Result<File> report = client_->GetFile("/v1/file/a/b/report.txt");
  ASSERT_THAT(report, IsOk());
  // A refused move must leave the file where it was; the later move of the same record depends on
  // that.
  EXPECT_TRUE(IsNotFound(report->Move("/v1/file/none/report.txt")));
  // GetFile would fail for a folder that does not exist, so the record is filled in by hand. That
  // lets the upload itself meet the missing folder.
  File missingFolder(client_);
  missingFolder.URL = "/v1/file/none";
  missingFolder.Name = "none";
  missingFolder.IsDir = true;
  StringReader content("x");
  EXPECT_TRUE(IsNotFound(
      client_->UploadFromReader("x.txt", content, 1, ZonedTime(), missingFolder).status()));
  EXPECT_FALSE(std::filesystem::exists(server_.root() / "none"));
  // The new name has two blanks in a row and colons, as a rename stamp with a one-digit day does.
  // They must reach the disk unchanged through the escaping of the address.
  ASSERT_THAT(report->Move("/v1/file/a/reportMar  7 09:05:01.txt"), IsOk());
  EXPECT_EQ(ReadFile(server_.root() / "a/reportMar  7 09:05:01.txt"), "r");
  EXPECT_FALSE(std::filesystem::exists(server_.root() / "a/b/report.txt"));

  Result<File> folder = client_->GetFile("/v1/file/a");
  ASSERT_THAT(folder, IsOk());
  // Deleting a folder takes its content along: "a" still holds a file and the folder "b" at this
  // point.
  ASSERT_THAT(folder->Delete(), IsOk());
  EXPECT_FALSE(std::filesystem::exists(server_.root() / "a"));
  // The record outlives its folder, so a second Delete asks the server again and reports that
  // nothing is there.
  EXPECT_TRUE(IsNotFound(folder->Delete()));
}

TEST_F(AgainstDevServer, RefusalsAndTokens) {
  // Making a client with a wrong password succeeds; the refusal comes with the first request.
  auto wrong = connect("not the password");
  Result<File> refused = wrong->GetFile("/v1/file/");
  EXPECT_EQ(bm(refused.status()).statusCode, 401);
  EXPECT_EQ(bm(refused.status()).message, "Invalid user and / or password");
  EXPECT_THAT(wrong->NewToken("Brinmoor-Sync", "", "", ZonedTime()), StatusIs(kBMError));

  Result<Token> token = client_->NewToken("Brinmoor-Sync: laptop", "", "", ZonedTime());
  ASSERT_THAT(token, IsOk());
  EXPECT_FALSE(token->Token.empty());
  EXPECT_FALSE(token->ID.empty());
  EXPECT_EQ(token->Name, "Brinmoor-Sync: laptop");
  EXPECT_THAT(token->CreatedTime(), IsOk());
  EXPECT_EQ(token->client(), client_);

  // The token stands in the password's place with the same user name.
  auto withToken = connect(token->Token);
  EXPECT_THAT(withToken->GetFile("/v1/file/"), IsOk());
}

TEST_F(AgainstDevServer, InjectedFaultsAreReportedAndNeverRetried) {
  WriteFile(server_.root() / "f.bin", randomBytes(2 * 1024 * 1024));
  Result<File> f = client_->GetFile("/v1/file/f.bin");
  ASSERT_THAT(f, IsOk());

  // One failing answer: a client that retried would see the second, good one.
  ASSERT_TRUE(server_.InjectFault("GET", "/v1/properties/", 1, Fault::kStatus, 500));
  // Only the properties address is set to fail, and only once, so the second call shows that the
  // client stays usable after an error.
  Result<File> failed = client_->GetFile("/v1/file/f.bin");
  EXPECT_EQ(bm(failed.status()).statusCode, 500);
  EXPECT_EQ(bm(failed.status()).status, "error");
  EXPECT_THAT(client_->GetFile("/v1/file/f.bin"), IsOk());

  // The fault is tied to the download's address; the record in f was fetched beforehand and stays
  // valid.
  ASSERT_TRUE(server_.InjectFault("GET", "/v1/file/f.bin", 1, Fault::kReset));
  Result<std::string> cut = download(*f);
  // A broken connection brings no answer from the server, so it is reported as a transport error
  // and not as a BMError.
  EXPECT_THAT(cut, StatusIs(kTransportError));
  // After a failed read the file has to be closed before it can start over. The full 2 MiB then
  // show that nothing was resumed from the broken transfer.
  ASSERT_THAT(f->Close(), IsOk());
  Result<std::string> whole = download(*f);
  ASSERT_THAT(whole, IsOk());
  EXPECT_EQ(whole->size(), 2u * 1024 * 1024);

  ASSERT_TRUE(server_.InjectFault("*", "/v1/", 1, Fault::kDelay, 0, milliseconds(3000)));
  // The limit of 300 ms runs out well before the 3,000 ms delay ends. It belongs to a client of
  // its own, so client_ keeps its default.
  auto impatient = connect(server_.password(), milliseconds(300));
  Result<File> late = impatient->GetFile("/v1/file/f.bin");
  EXPECT_THAT(late, StatusIs(kTransportError));
  EXPECT_THAT(late.status().text(), HasSubstr("Timeout was reached"));
}

TEST_F(AgainstDevServer, ConcurrentRequestsOnOneClientEachGetTheirOwnRecord) {
  constexpr int kThreads = 8, kEach = 10;
  // File t has t + 1 bytes, so the size alone tells whose record came back: thread 3 must see 4,
  // and any other number means answers were mixed up between threads.
  for (int t = 0; t < kThreads; ++t) {
    WriteFile(server_.root() / ("t" + std::to_string(t) + ".txt"), std::string(t + 1, 'x'));
  }
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The index is copied because the loop changes it while threads run. The rest is shared by
    // reference, which holds because the threads are joined before those variables go away.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        Result<File> f = client_->GetFile("/v1/file/t" + std::to_string(t) + ".txt");
        // A failed request counts as bad too, and is tested first because it has no record to look
        // into.
        if (!f || f->Size != t + 1) ++bad;
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
}  // namespace brinmoor::brinmoorclient
