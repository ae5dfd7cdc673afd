// Server times that carry fractions of a second, written in a zone of the server's own: the
// remote entry takes them to the nearest whole second, as the local side takes its own, in every
// place a time comes from the server (a record, a listing, the re-check before a change, a
// stored listing), so an unchanged file shows one instant on both sides.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>

#include "brinmoorclient/http_client.h"
#include "datastore/store.h"
#include "remote/remote_entry.h"
#include "remote/remote_poller.h"
#include "support/devserver_process.h"
#include "support/status_matchers.h"
#include "support/temp_dir.h"

namespace brinmoor::remote {
namespace {

using namespace std::chrono;
using ::brinmoor::testing::IsOk;
using DevServer = ::brinmoor::testing::DevServerProcess;

const base::Time kSecond = base::Time(sys_days(2024y / 3 / 5) + 10h + 20min + 30s);

class ServerTimes : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.ok()) << server_.startError();
    Result<std::shared_ptr<brinmoorclient::Client>> client =
        brinmoorclient::NewFromClient(std::make_shared<brinmoorclient::HttpClient>(),
                                      server_.baseUrl(), server_.user(), server_.password());
    ASSERT_THAT(client, IsOk());
    client_ = *client;
    std::filesystem::create_directories(server_.root() / "d");
  }

  // A file in the server's folder d, last changed `fraction` after kSecond.
  void put(const std::string& name, nanoseconds fraction) {
    const std::filesystem::path file = server_.root() / "d" / name;
    testing::WriteAt(file, name, kSecond + fraction);
  }

  std::shared_ptr<File> entry(const std::string& path) {
    Result<std::shared_ptr<File>> made = File::New(client_, path);
    EXPECT_THAT(made, IsOk());
    return made ? *made : nullptr;
  }

  DevServer server_{DevServer::Options{.fractions = true, .zone = "+05:30"}};
  std::shared_ptr<const brinmoorclient::Client> client_;
};

TEST_F(ServerTimes, EveryWayAnEntryTakesItsTimeGivesTheNearestWholeSecond) {
  struct Row {
    const char* name;
    nanoseconds fraction;
    base::Time want;
  } rows[] = {
      {"whole.txt", 0ns, kSecond},
      {"below-half.txt", 499'999'999ns, kSecond},
      {"half.txt", 500'000'000ns, kSecond + 1s},
      {"above-half.txt", 599'999'904ns, kSecond + 1s},
  };
  for (const Row& row : rows) put(row.name, row.fraction);

  std::shared_ptr<File> folder = entry("/v1/file/d");
  ASSERT_TRUE(folder);
  EXPECT_EQ(folder->Modified(), base::Time{});
  Result<std::vector<std::shared_ptr<File>>> listed = folder->Children();
  ASSERT_THAT(listed, IsOk());
  std::map<std::string, std::shared_ptr<File>> byName;
  for (const std::shared_ptr<File>& child : *listed) byName[child->Name()] = child;

  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::shared_ptr<File> made = entry(std::string("/v1/file/d/") + row.name);
    ASSERT_TRUE(made);
    EXPECT_EQ(made->Modified(), row.want);
    EXPECT_EQ(made->ModifiedTime(), row.want);
    ASSERT_TRUE(byName.contains(row.name));
    EXPECT_EQ(byName[row.name]->Modified(), row.want);
    // The re-check before a change sees the state the decision saw.
    Result<syncer::EntryState> now = made->Current();
    ASSERT_THAT(now, IsOk());
    EXPECT_EQ(now->modified, made->Modified());
  }
}

TEST_F(ServerTimes, StoredListingsWithFractionsAgreeWithTheFreshListing) {
  put("a.txt", 599'999'904ns);
  put("b.txt", 200'000'000ns);
  std::shared_ptr<File> folder = entry("/v1/file/d");
  ASSERT_TRUE(folder);
  // A listing stored while entries kept the server's fractions.
  const std::string base = server_.baseUrl() + "/v1/file/d/";
  const std::string stored =
      R"([{"name":"a.txt","fullUrl":")" + base + R"(a.txt","path":"/v1/file/d/a.txt",)" +
      R"("modified":"2024-03-05T10:20:30.599999904Z"},)" + R"({"name":"b.txt","fullUrl":")" + base +
      R"(b.txt","path":"/v1/file/d/b.txt","modified":"2024-03-05T15:50:30.2+05:30"}])";
  ASSERT_THAT(datastore::Put(datastore::kRemote, folder->ID(), stored), IsOk());
  Result<std::vector<std::shared_ptr<File>>> changes = differences(*folder);
  ASSERT_THAT(changes, IsOk());
  EXPECT_TRUE(changes->empty()) << (*changes)[0]->ID();

  // Stored again in whole seconds, and a change to another second is still a change.
  Result<std::string> rewritten = datastore::Get(datastore::kRemote, folder->ID());
  ASSERT_THAT(rewritten, IsOk());
  EXPECT_THAT(*rewritten, ::testing::HasSubstr(R"("modified":"2024-03-05T10:20:31Z")"));
  EXPECT_THAT(*rewritten, ::testing::HasSubstr(R"("modified":"2024-03-05T10:20:30Z")"));
  put("b.txt", 700'000'000ns);
  changes = differences(*folder);
  ASSERT_THAT(changes, IsOk());
  ASSERT_EQ(changes->size(), 1u);
  EXPECT_EQ((*changes)[0]->ID(), base + "b.txt");
  EXPECT_EQ((*changes)[0]->Modified(), kSecond + 1s);
}

}  // namespace
}  // namespace brinmoor::remote
