// The program against a server that writes its times with fractions of a second and in a zone
// of its own (+05:30, while the program runs in UTC): files downloaded from it and edited on
// either side are the same instant on both sides afterwards, so a restart sends nothing back.
// The stand-in server counts the requests it takes by kind.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/time_text.h"
#include "service_fixture.h"

namespace brinmoor::testing {
namespace {

using namespace std::chrono;
using Counts = DevServerProcess::RequestCounts;

class ServerTimes : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    server_ = std::make_unique<DevServerProcess>(
        DevServerProcess::Options{.fractions = true, .zone = "+05:30"});
    ASSERT_TRUE(server_->ok()) << server_->startError();
  }

  static base::Time mtimeOf(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return base::Time{};
    return base::Time(seconds(st.st_mtim.tv_sec) + nanoseconds(st.st_mtim.tv_nsec));
  }

  // A time `ago` before now with the fraction `fraction`: a file of an existing tree.
  static base::Time ago(seconds ago, nanoseconds fraction) {
    return floor<seconds>(base::Now()) - ago + fraction;
  }

  // Whether each side holds exactly these files ("a.txt" or "d/b.txt" with their contents).
  bool bothHold(const std::filesystem::path& local, const std::filesystem::path& remote,
                const std::vector<std::pair<std::string, std::string>>& files) {
    auto holds = [&](const std::filesystem::path& root) {
      std::size_t count = 0;
      std::error_code ec;
      for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
           !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        std::error_code gone;
        if (it->is_regular_file(gone)) ++count;
      }
      if (count != files.size()) return false;
      for (const auto& [relative, content] : files) {
        if (!std::filesystem::exists(root / relative) || ReadFile(root / relative) != content) {
          return false;
        }
      }
      return true;
    };
    return holds(local) && holds(remote);
  }

  // Waits until the server has had at least `looks` record reads and listings together and then
  // nothing new but those (each poll lists the watched folders) for several poll intervals, with
  // the profile synchronized; the counts then.
  std::optional<Counts> settledCounts(const std::string& id, int looks) {
    std::optional<Counts> last;
    auto since = steady_clock::now();
    bool settled = Eventually([&] {
      std::optional<Counts> now = server_->Requests();
      if (!now) return false;
      const bool moved = !last || now->Transfers() != last->Transfers();
      last = now;
      if (moved) {
        since = steady_clock::now();
        return false;
      }
      return now->property + now->listing >= looks && steady_clock::now() - since >= 3s &&
             StatusWord(id) == "Synchronized";
    });
    if (!settled) {
      ADD_FAILURE() << "never came to rest: status " << StatusWord(id) << ", record reads "
                    << (last ? last->property : -1) << ", listings " << (last ? last->listing : -1)
                    << ", downloads " << (last ? last->download : -1) << ", uploads "
                    << (last ? last->upload : -1) << ", deletes " << (last ? last->deleted : -1);
      return std::nullopt;
    }
    return last;
  }

  // Every file of `files` has the same instant on both sides: the local copy's whole second is
  // the server's time taken to the nearest second.
  void expectSameInstants(const std::filesystem::path& local, const std::filesystem::path& remote,
                          const std::vector<std::pair<std::string, std::string>>& files) {
    for (const auto& [relative, content] : files) {
      SCOPED_TRACE(relative);
      EXPECT_EQ(base::NearestSecond(mtimeOf(local / relative)),
                base::NearestSecond(mtimeOf(remote / relative)));
    }
  }
};

TEST_F(ServerTimes, ARestartAfterADownloadOnlyReadsListingsAndRecords) {
  const std::filesystem::path remote = server_->root() / "R";
  const std::vector<std::pair<std::string, std::string>> files = {
      {"up.txt", "rounds up"},
      {"down.txt", "rounds down"},
      {"whole.txt", "whole second"},
      {"sub/deep.txt", "below"},
  };
  WriteAt(remote / "up.txt", "rounds up", ago(48h, 599'999'904ns));
  WriteAt(remote / "down.txt", "rounds down", ago(48h, 400'000'000ns));
  WriteAt(remote / "whole.txt", "whole second", ago(48h, 0ns));
  WriteAt(remote / "sub/deep.txt", "below", ago(48h, 750'000'000ns));
  std::vector<base::Time> serverTimes;
  for (const auto& [relative, content] : files) serverTimes.push_back(mtimeOf(remote / relative));

  StartProgram();
  const std::filesystem::path local = localFolder("L");
  const std::string id = CreateProfile(ProfileInput("fractions", local.string(), "/v1/file/R"));
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(Eventually([&] { return bothHold(local, remote, files); }));
  ASSERT_TRUE(settledCounts(id, 1));
  EXPECT_EQ(StopProgram().code, 1);
  expectSameInstants(local, remote, files);
  std::vector<base::Time> localTimes;
  for (const auto& [relative, content] : files) localTimes.push_back(mtimeOf(local / relative));

  ASSERT_TRUE(server_->ClearRequestCounts());
  StartProgram();
  // The five local entries (four files and the folder) are compared with what the server lists.
  std::optional<Counts> counts = settledCounts(id, 5);
  ASSERT_TRUE(counts) << "the restart never came to rest";
  EXPECT_GE(counts->listing, 1);
  EXPECT_EQ(counts->download, 0);
  EXPECT_EQ(counts->upload, 0);
  EXPECT_EQ(counts->deleted, 0);
  EXPECT_EQ(counts->folder + counts->move, 0);
  EXPECT_TRUE(bothHold(local, remote, files));
  for (std::size_t i = 0; i < files.size(); ++i) {
    SCOPED_TRACE(files[i].first);
    EXPECT_EQ(mtimeOf(remote / files[i].first), serverTimes[i]) << "the server copy was replaced";
    EXPECT_EQ(mtimeOf(local / files[i].first), localTimes[i]) << "the local copy was replaced";
  }
}

TEST_F(ServerTimes, EditsOnEachSideAndARestartEndEqualWithNothingSentTwice) {
  const std::filesystem::path remote = server_->root() / "R";
  const std::filesystem::path local = localFolder("L");
  WriteAt(remote / "s.txt", "server", ago(48h, 600'000'000ns));
  WriteAt(remote / "shared/s2.txt", "server 2", ago(48h, 300'000'000ns));
  WriteAt(local / "l.txt", "local", ago(48h, 700'000'000ns));
  std::vector<std::pair<std::string, std::string>> files = {
      {"s.txt", "server"}, {"shared/s2.txt", "server 2"}, {"l.txt", "local"}};

  StartProgram();
  const std::string id = CreateProfile(ProfileInput("zoned", local.string(), "/v1/file/R"));
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(Eventually([&] { return bothHold(local, remote, files); }));

  // An edit on each side while the program runs.
  WriteAt(local / "l.txt", "local edited", ago(120s, 800'000'000ns));
  WriteAt(remote / "s.txt", "server edited", ago(120s, 550'000'000ns));
  files = {{"s.txt", "server edited"}, {"shared/s2.txt", "server 2"}, {"l.txt", "local edited"}};
  ASSERT_TRUE(Eventually([&] { return bothHold(local, remote, files); }));
  ASSERT_TRUE(settledCounts(id, 1));
  EXPECT_EQ(StopProgram().code, 1);
  expectSameInstants(local, remote, files);

  // And one on each side while it is stopped.
  WriteAt(local / "l.txt", "local again", ago(60s, 650'000'000ns));
  WriteAt(remote / "shared/s2.txt", "server again", ago(60s, 250'000'000ns));
  files = {{"s.txt", "server edited"}, {"shared/s2.txt", "server again"}, {"l.txt", "local again"}};
  ASSERT_TRUE(server_->ClearRequestCounts());
  StartProgram();
  ASSERT_TRUE(Eventually([&] { return bothHold(local, remote, files); }));
  // The four local entries (three files and the folder) are compared with what the server lists.
  std::optional<Counts> counts = settledCounts(id, 4);
  ASSERT_TRUE(counts) << "the restart never came to rest";
  // The local edit replaces the server copy (its delete and upload), the server edit comes
  // down; the files that did not change stay where they are.
  EXPECT_EQ(counts->upload, 1);
  EXPECT_EQ(counts->deleted, 1);
  EXPECT_EQ(counts->download, 1);
  EXPECT_EQ(counts->folder + counts->move, 0);
  EXPECT_TRUE(bothHold(local, remote, files));
  expectSameInstants(local, remote, files);
}

}  // namespace
}  // namespace brinmoor::testing
