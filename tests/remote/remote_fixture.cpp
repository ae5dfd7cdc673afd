/*
 * Starts one server process and opens one store before the tests run, then gives each RemoteFolder
 * a numbered directory under that server's root. Entries and the client reach the directory over
 * the server's address, while PutFile and PutDir change it directly on disk. A RemoteFolder reads
 * the server's address and login as it is built, so it can exist only once the environment is set
 * up.
 */
#include "remote_fixture.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>

#include "brinmoorclient/curl_global.h"
#include "brinmoorclient/http_client.h"
#include "datastore/store.h"
#include "support/status_matchers.h"

namespace brinmoor::remote {

namespace {

class Environment final : public ::testing::Environment {
 public:
  void SetUp() override {
    curl_ = std::make_unique<brinmoorclient::CurlGlobal>();
    server_ = std::make_unique<testing::DevServerProcess>();
    ASSERT_TRUE(server_->ok()) << server_->startError();
    storeDir_ = std::make_unique<testing::TempDir>();
    ASSERT_THAT(datastore::Open(storeDir_->Join("sync.ds")), testing::IsOk());
  }
  void TearDown() override {
    (void)datastore::Close();
    server_.reset();
  }
  testing::DevServerProcess& server() { return *server_; }

 private:
  std::unique_ptr<brinmoorclient::CurlGlobal> curl_;
  std::unique_ptr<testing::DevServerProcess> server_;
  std::unique_ptr<testing::TempDir> storeDir_;
};

// Registered during static initialization, ahead of the test run; googletest owns the object and
// deletes it.
Environment* const environment =
    static_cast<Environment*>(::testing::AddGlobalTestEnvironment(new Environment));

std::atomic<int> folders{0};

}  // namespace

testing::DevServerProcess& Server() {
  return environment->server();
}

// Returns 0 once the text is used up: "new" read with n = 2 gives 2, 1, then 0.
Result<std::size_t> TextReader::Read(char* buffer, std::size_t n) {
  if (onRead_) onRead_();
  std::size_t count = std::min(n, text_.size() - offset_);
  text_.copy(buffer, count, offset_);
  offset_ += count;
  return count;
}

Status TextReader::Close() {
  if (closes_) ++*closes_;
  return Status();
}

base::Time RemoteFolder::At(int seconds) {
  return base::Time(std::chrono::seconds(1'700'000'000 + seconds));
}

// A failed client is recorded as a test failure and leaves client_ null, but the folder is still
// created.
RemoteFolder::RemoteFolder() {
  Result<std::shared_ptr<brinmoorclient::Client>> client =
      brinmoorclient::NewFromClient(std::make_shared<brinmoorclient::HttpClient>(),
                                    Server().baseUrl(), Server().user(), Server().password());
  EXPECT_THAT(client, testing::IsOk());
  if (client) client_ = *client;
  folder_ = "t" + std::to_string(folders++);
  base_ = "/v1/file/" + folder_;
  std::filesystem::create_directory(Disk());
}

std::string RemoteFolder::Id(const std::string& relative) const {
  return Server().baseUrl() + Path(relative);
}

// The leading slash of `relative` is joined to folder_ first; as a path operand by itself,
// "/a.txt" would replace the root.
std::filesystem::path RemoteFolder::Disk(const std::string& relative) const {
  return Server().root() / (folder_ + relative);
}

void RemoteFolder::PutFile(const std::string& relative, const std::string& content,
                           base::Time modified) {
  testing::WriteFile(Disk(relative), content);
  // Rounding down keeps the nanosecond part non-negative even before the epoch: -0.25 s becomes -1
  // s plus 750,000,000 ns.
  auto secs = std::chrono::floor<std::chrono::seconds>(modified);
  timespec times[2];
  times[0].tv_sec = times[1].tv_sec = secs.time_since_epoch().count();
  times[0].tv_nsec = times[1].tv_nsec = (modified - secs).count();
  // Set after the write, which itself stamps the file with the current time.
  ASSERT_EQ(::utimensat(AT_FDCWD, Disk(relative).c_str(), times, 0), 0);
}

void RemoteFolder::PutDir(const std::string& relative) {
  std::filesystem::create_directories(Disk(relative));
}

std::shared_ptr<File> RemoteFolder::Entry(const std::string& relative) {
  Result<std::shared_ptr<File>> entry = File::New(client_, Path(relative));
  EXPECT_THAT(entry, testing::IsOk());
  return entry ? *entry : nullptr;
}

}  // namespace brinmoor::remote
