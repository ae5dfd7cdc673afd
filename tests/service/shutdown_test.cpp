// The program's end while a transfer is held up: an interrupt during a large upload to a server
// that has stopped reading ends the program through halt, without waiting for the transfer.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <charconv>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "service_fixture.h"

namespace brinmoor::testing {
namespace {

using namespace std::chrono_literals;

constexpr std::uintmax_t kGiB = std::uintmax_t{1} << 30;
// Folders on both sides, each with a server file to bring down: every one of them is a
// reconciliation that waits behind the held upload.
constexpr int kWaitingFolders = 100;

// How far the process has read the file through any descriptor it holds open on it; nothing
// when it holds none.
std::optional<std::int64_t> readPosition(pid_t pid, const std::filesystem::path& file) {
  const std::filesystem::path fds = "/proc/" + std::to_string(pid) + "/fd";
  std::error_code ec;
  std::optional<std::int64_t> position;
  for (const auto& fd : std::filesystem::directory_iterator(fds, ec)) {
    std::error_code linkError;
    if (std::filesystem::read_symlink(fd.path(), linkError) != file) continue;
    std::ifstream info("/proc/" + std::to_string(pid) + "/fdinfo/" + fd.path().filename().string());
    std::string key;
    std::string value;
    while (info >> key >> value) {
      if (key != "pos:") continue;
      std::int64_t pos = 0;
      std::from_chars(value.data(), value.data() + value.size(), pos);
      position = std::max(position.value_or(0), pos);
    }
  }
  return position;
}

// How many folders the process's file-change notifiers watch.
int localWatches(pid_t pid) {
  const std::filesystem::path fds = "/proc/" + std::to_string(pid) + "/fdinfo";
  std::error_code ec;
  int watches = 0;
  for (const auto& fd : std::filesystem::directory_iterator(fds, ec)) {
    std::ifstream info(fd.path());
    std::string line;
    while (std::getline(info, line)) {
      if (line.starts_with("inotify wd:")) ++watches;
    }
  }
  return watches;
}

class Shutdown : public ServiceTest {};

TEST_F(Shutdown, AnInterruptDuringAStalledUploadEndsTheProgramThroughHalt) {
  // No whole-request limit: the upload would wait on the server for as long as it takes.
  httpTimeoutSeconds_ = 0;
  StartProgram();
  std::filesystem::create_directories(server_->root() / "big");
  const std::filesystem::path local = localFolder("big");
  const std::filesystem::path file = local / "huge.bin";
  { std::ofstream out(file); }
  std::filesystem::resize_file(file, kGiB);
  std::filesystem::last_write_time(file, std::filesystem::file_time_type::clock::now() - 1h);
  // The server takes the upload's headers and then reads nothing for ten minutes.
  ASSERT_TRUE(server_->InjectFault("POST", "/v1/file/big", 1, DevServerProcess::FaultAction::kDelay,
                                   0, 10min));

  CreateProfile(ProfileInput("big", local.string(), "/v1/file/big"));
  // The upload is under way once the program has read the start of the file.
  ASSERT_TRUE(Eventually([&] { return readPosition(program_->pid(), file).value_or(0) > 0; }))
      << program_->Stderr();
  // Then folders appear on both sides, each with a server file to bring down: every one is a
  // reconciliation that waits behind the held upload.
  for (int i = 0; i < kWaitingFolders; ++i) {
    const std::filesystem::path folder = server_->root() / "big" / ("d" + std::to_string(i));
    std::filesystem::create_directories(folder);
    WriteFile(folder / "f.txt", "from the server");
  }
  for (int i = 0; i < kWaitingFolders; ++i) {
    std::filesystem::create_directories(local / ("d" + std::to_string(i)));
  }
  // A local folder is watched just before its server side is compared.
  ASSERT_TRUE(Eventually([&] { return localWatches(program_->pid()) > kWaitingFolders; }))
      << localWatches(program_->pid());

  program_->Signal(SIGINT);
  // Halt waits one second before it closes; the bound leaves room for a slow machine only.
  std::optional<ExitStatus> status = program_->Wait(20s);
  ASSERT_TRUE(status.has_value()) << "the program did not end on the interrupt";
  EXPECT_TRUE(status->exited);
  EXPECT_EQ(status->code, 1);
  EXPECT_NE(program_->Stderr().find("Brinmoor-Sync shutting down"), std::string::npos);
}

}  // namespace
}  // namespace brinmoor::testing
