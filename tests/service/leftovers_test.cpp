// What a killed program leaves in a synced folder: the temporary file of a download cut short by
// SIGKILL is gone once the profile runs again, and never reaches the server.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <string>
#include <vector>

#include "service_fixture.h"

namespace brinmoor::testing {
namespace {

using namespace std::chrono_literals;

// The program's temporary files directly in `folder`.
std::vector<std::string> temporaries(const std::filesystem::path& folder) {
  std::vector<std::string> found;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(".~brinmoor-") && name.ends_with(".tmp")) found.push_back(name);
  }
  return found;
}

class Leftovers : public ServiceTest {};

TEST_F(Leftovers, TheTemporaryFileOfADownloadCutByAKillIsRemovedAndNeverUploaded) {
  StartProgram();
  std::filesystem::create_directories(server_->root() / "docs");
  WriteFile(server_->root() / "docs" / "report.txt", "the server's report");
  const std::filesystem::path local = localFolder("docs");
  // The download's answer is held, so the program waits in the middle of writing it.
  ASSERT_TRUE(server_->InjectFault("GET", "/v1/file/docs/report.txt", 1,
                                   DevServerProcess::FaultAction::kDelay, 0, 10min));
  const std::string id = CreateProfile(ProfileInput("docs", local.string(), "/v1/file/docs"));
  ASSERT_TRUE(Eventually([&] { return !temporaries(local).empty(); }));
  const std::vector<std::string> left = temporaries(local);

  program_->Signal(SIGKILL);
  ASSERT_TRUE(program_->Wait(kDeadline).has_value());
  ASSERT_EQ(temporaries(local), left) << "the kill leaves the download's temporary file behind";
  ASSERT_TRUE(server_->ClearFaults());

  StartProgram();
  EXPECT_TRUE(Eventually([&] { return temporaries(local).empty(); })) << program_->Stderr();
  EXPECT_TRUE(Eventually([&] { return StatusWord(id) == "Synchronized"; })) << StatusWord(id);
  EXPECT_TRUE(temporaries(server_->root() / "docs").empty());
  EXPECT_EQ(ReadFile(server_->root() / "docs" / "report.txt"), "the server's report");
  StopProgram();
}

}  // namespace
}  // namespace brinmoor::testing
