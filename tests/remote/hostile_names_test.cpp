// Server entries whose names hold control bytes, from a server the tests control: the stand-in
// server keeps its files on a real disk, which cannot hold such names.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "brinmoorclient/client.h"
#include "brinmoorclient/http_client.h"
#include "log/activity_log.h"
#include "remote/remote_entry.h"
#include "remote_fixture.h"
#include "support/eventually.h"
#include "support/loopback_server.h"
#include "support/status_matchers.h"

namespace brinmoor::remote {
namespace {

using ::brinmoor::testing::IsOk;

// Answers the folder "/v1/file/hostile" and its listing: one entry per given name, each a file
// whose server path is the folder's and the name.
class ListingServer {
 public:
  explicit ListingServer(std::vector<std::string> names)
      : names_(std::move(names)), server_([this](httplib::Server& s) {
          s.Get(".*",
                [this](const httplib::Request& req, httplib::Response& res) { answer(req, res); });
        }) {}

  std::string url() const { return server_.url(); }

 private:
  void answer(const httplib::Request& req, httplib::Response& res) const {
    nlohmann::json data;
    if (req.path.ends_with("/")) {
      data = nlohmann::json::array();
      for (const std::string& name : names_) {
        data.push_back({{"name", name},
                        {"url", "/v1/file/hostile/" + name},
                        {"modified", "2015-03-01T10:20:30Z"},
                        {"size", 1},
                        {"isDir", false}});
      }
    } else {
      data = {{"name", "hostile"},
              {"url", "/v1/file/hostile"},
              {"modified", "2015-03-01T10:20:30Z"},
              {"isDir", true}};
    }
    res.set_content(nlohmann::json({{"status", "success"}, {"data", data}}).dump(),
                    "application/json");
  }

  std::vector<std::string> names_;
  testing::LoopbackServer server_;
};

int skippedEntries(const std::string& shownName) {
  Result<std::vector<log::Entry>> entries = log::Get(log::kRemote, 0);
  EXPECT_THAT(entries.status(), IsOk());
  if (!entries) return -1;
  return static_cast<int>(std::count_if(entries->begin(), entries->end(), [&](const log::Entry& e) {
    return e.Log.find("Skipped the server entry \"" + shownName + "\"") != std::string::npos;
  }));
}

std::shared_ptr<File> hostileFolder(const ListingServer& server) {
  Result<std::shared_ptr<brinmoorclient::Client>> client = brinmoorclient::NewFromClient(
      std::make_shared<brinmoorclient::HttpClient>(), server.url(), "user", "secret");
  EXPECT_THAT(client.status(), IsOk());
  if (!client) return nullptr;
  Result<std::shared_ptr<File>> folder = File::New(*client, "/v1/file/hostile");
  EXPECT_THAT(folder.status(), IsOk());
  if (!folder) return nullptr;
  EXPECT_TRUE((*folder)->IsDir());
  return *folder;
}

// The names a listing of the folder gives.
std::vector<std::string> listedNames(const File& folder) {
  Result<std::vector<std::shared_ptr<File>>> children = folder.Children();
  EXPECT_THAT(children.status(), IsOk());
  std::vector<std::string> names;
  if (children) {
    for (const std::shared_ptr<File>& child : *children) names.push_back(child->Name());
  }
  return names;
}

TEST(HostileNames, EntriesWithControlBytesInTheirNamesAreSkipped) {
  using namespace std::string_literals;
  ListingServer server({"nu\0l.txt"s, "tab\there.txt", "line\nend.txt", "del\x7f.txt", "plain.txt",
                        "caf\xc3\xa9 \xe2\x82\xac.txt"});
  std::shared_ptr<File> folder = hostileFolder(server);
  ASSERT_NE(folder, nullptr);
  EXPECT_EQ(listedNames(*folder),
            (std::vector<std::string>{"plain.txt", "caf\xc3\xa9 \xe2\x82\xac.txt"}));
}

TEST(HostileNames, ASkippedEntryIsSaidOnceHoweverOftenItsFolderIsListed) {
  using namespace std::string_literals;
  ListingServer server({"once\0l.txt"s, "plain.txt"});
  std::shared_ptr<File> folder = hostileFolder(server);
  ASSERT_NE(folder, nullptr);
  EXPECT_EQ(listedNames(*folder), std::vector<std::string>{"plain.txt"});
  EXPECT_EQ(skippedEntries("once\\u0000l.txt"), 1);
  // The log keeps one entry of a kind per second, so the next pass comes in a later second,
  // where a second entry would show.
  const auto first =
      std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());
  ASSERT_TRUE(testing::Eventually([&] {
    return std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now()) !=
           first;
  }));
  EXPECT_EQ(listedNames(*folder), std::vector<std::string>{"plain.txt"});
  EXPECT_EQ(skippedEntries("once\\u0000l.txt"), 1);
}

}  // namespace
}  // namespace brinmoor::remote
