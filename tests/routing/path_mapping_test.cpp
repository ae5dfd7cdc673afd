// The handlers' mapping between the two sides' paths, with real local entries in a temporary
// folder and real remote entries on the stand-in server, and the handlers' own log entries.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "app/change_routing.h"
#include "brinmoorclient/curl_global.h"
#include "brinmoorclient/http_client.h"
#include "datastore/store.h"
#include "local/local_entry.h"
#include "log/activity_log.h"
#include "platform/file_path.h"
#include "remote/remote_entry.h"
#include "support/devserver_process.h"
#include "support/status_matchers.h"
#include "support/temp_dir.h"
#include "syncer/profile.h"

namespace brinmoor::app {
namespace {

using ::brinmoor::testing::HasErrorText;
using ::brinmoor::testing::IsOk;

// Checks remotePathFor and localPathFor in both directions, then the log entries that
// remoteChanges and localChanges leave when the other side's entry cannot be built. One curl setup
// and one server process serve the whole suite, while each test gets its own store, local folder,
// client and profile. The profile ties the temporary folder to `/v1/file/docs`, and the expected
// paths are built from those two roots. A test that stops the shared server has to put a running
// one in its place before it ends.
class PathMappingTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    curl_ = new brinmoorclient::CurlGlobal();
    server_ = new testing::DevServerProcess();
  }
  static void TearDownTestSuite() {
    // The server goes before the curl setup, the reverse of the order in which they were made.
    delete server_;
    delete curl_;
  }

  void SetUp() override {
    ASSERT_TRUE(server_->ok()) << server_->startError();
    ASSERT_THAT(datastore::Open(store_.Join("sync.ds")), IsOk());
    // The folder has to exist on the server before the profile's remote root is built from it
    // further down, since remote::File::New reports a failure when it cannot build the entry.
    std::filesystem::create_directories(server_->root() / "docs" / "sub");
    std::filesystem::create_directories(local_.path() / "sub");
    Result<std::shared_ptr<brinmoorclient::Client>> client =
        brinmoorclient::NewFromClient(std::make_shared<brinmoorclient::HttpClient>(),
                                      server_->baseUrl(), server_->user(), server_->password());
    ASSERT_THAT(client, IsOk());
    client_ = *client;
    profile_ = std::make_shared<syncer::Profile>();
    profile_->Local = local::File::New(local_.path().string());
    Result<std::shared_ptr<remote::File>> root = remote::File::New(client_, "/v1/file/docs");
    ASSERT_THAT(root, IsOk());
    profile_->Remote = *root;
  }
  void TearDown() override { ASSERT_THAT(datastore::Close(), IsOk()); }

  // Takes URL and path as given and, unlike remote::File::New, returns no Result, so a test can
  // hand in paths with `..` that name nothing on the server.
  std::shared_ptr<remote::File> remoteAt(const std::string& url) {
    return remote::File::FromStored(client_, "x", server_->baseUrl() + url, url, base::Time{});
  }

  // Gives an empty string when the log cannot be read or holds nothing, so a caller's StartsWith
  // check fails with a message instead of reading a missing element.
  std::string lastLog(std::string_view type) {
    Result<std::vector<log::Entry>> entries = log::Get(type, 0);
    EXPECT_THAT(entries, IsOk());
    return entries && !entries->empty() ? entries->front().Log : std::string();
  }

  static brinmoorclient::CurlGlobal* curl_;
  static testing::DevServerProcess* server_;
  testing::TempDir store_;
  testing::TempDir local_;
  std::shared_ptr<const brinmoorclient::Client> client_;
  std::shared_ptr<syncer::Profile> profile_;
};

brinmoorclient::CurlGlobal* PathMappingTest::curl_ = nullptr;
testing::DevServerProcess* PathMappingTest::server_ = nullptr;

TEST_F(PathMappingTest, LocalEntriesMapBelowTheRemoteRoot) {
  const std::string root = local_.path().string();
  struct Case {
    std::string local;
    std::string remote;
  };
  // What follows the local root is put behind the remote root: `sub` and `a.txt` become
  // `/sub/a.txt`. Spaces and plus signs stay unescaped, and the root itself maps without a
  // trailing slash.
  const Case cases[] = {
      {platform::JoinPath({root, "sub", "a.txt"}), "/v1/file/docs/sub/a.txt"},
      {platform::JoinPath({root, "a b+c.txt"}), "/v1/file/docs/a b+c.txt"},
      {root, "/v1/file/docs"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.local);
    Result<std::string> mapped = remotePathFor(*profile_, *local::File::New(c.local));
    ASSERT_THAT(mapped, IsOk());
    EXPECT_EQ(*mapped, c.remote);
  }
}

TEST_F(PathMappingTest, RemoteEntriesMapBelowTheLocalRootAndNeverOutside) {
  const std::string root = local_.path().string();
  struct Case {
    std::string url;
    std::string local;  // empty: refused
  };
  // Both refused paths begin with the text of the remote root, so comparing prefixes is not
  // enough. In `sub/../../x` the first `..` undoes `sub` and the second climbs above the root.
  const Case cases[] = {
      {"/v1/file/docs/sub/a.txt", platform::JoinPath({root, "sub", "a.txt"})},
      {"/v1/file/docs", root},
      {"/v1/file/docs/../../../etc/passwd", ""},
      {"/v1/file/docs/sub/../../x", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    Result<std::string> mapped = localPathFor(*profile_, *remoteAt(c.url));
    if (c.local.empty()) {
      EXPECT_FALSE(mapped.ok());
    } else {
      ASSERT_THAT(mapped, IsOk());
      EXPECT_EQ(*mapped, c.local);
    }
  }
}

TEST_F(PathMappingTest, AnEntryThatCannotBeBuiltIsLoggedByTheHandlerAndDropped) {
  std::shared_ptr<remote::File> escaping = remoteAt("/v1/file/docs/../../outside.txt");
  remoteChanges(profile_, escaping);
  EXPECT_THAT(lastLog("remote"),
              ::testing::StartsWith("Error building local syncer for remote syncer " +
                                    escaping->ID() + " Error: "));
  EXPECT_FALSE(std::filesystem::exists(local_.path().parent_path() / "outside.txt"));

  // A server that is not there any more: the remote entry cannot be built.
  server_->Stop();
  std::shared_ptr<local::File> file = local::File::New(local_.Join("a.txt"));
  localChanges(profile_, file);
  EXPECT_THAT(lastLog("local"),
              ::testing::StartsWith("Error building remote syncer for local syncer " + file->ID() +
                                    " Error: "));
  // Later tests assert in SetUp that the shared server is running. They also read its base URL
  // afresh there, so the new process may use another address.
  delete server_;
  server_ = new testing::DevServerProcess();
}

}  // namespace
}  // namespace brinmoor::app
