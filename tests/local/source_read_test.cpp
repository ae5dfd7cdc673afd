// A local file as the source of an upload, carried out by a started profile's worker towards an
// in-memory server side: the file is sent as it is when read, or not at all, never cut to an
// old size or stamped with an old time.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "local/local_entry.h"
#include "platform/local_files.h"
#include "support/eventually.h"
#include "support/fake_tree.h"
#include "support/status_matchers.h"
#include "support/temp_dir.h"
#include "syncer/change_item.h"
#include "syncer/profile.h"
#include "syncer/sync_count.h"

namespace brinmoor::local {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Eventually;
using testing::FakeOp;
using testing::FakeTree;
using testing::HasErrorText;
using testing::IsOk;
using testing::StatusIsKind;
using testing::TempDir;
using testing::WriteAt;

const base::Time kBase{std::chrono::seconds(1'700'000'000)};
base::Time at(int seconds) {
  return kBase + std::chrono::seconds(seconds);
}

// A started profile between in-memory roots; its pairs are a real local file and a server file
// of the in-memory side.
class SourceRead : public ::testing::Test {
 protected:
  void SetUp() override {
    profile_->Name = "source";
    // One worker, so that a change can be held in the queue behind another.
    profile_->Transfers = 1;
    profile_->Local = FakeTree::Make("local", dir_.path().string())->Entry("");
    profile_->Remote = remote_->Entry("");
    ASSERT_THAT(profile_->Start(), IsOk());
    ASSERT_TRUE(Eventually([&] { return syncer::ProfileSyncCount(profile_->ID()) == 0; }));
  }
  void TearDown() override { (void)profile_->Stop(); }

  TempDir dir_;
  std::shared_ptr<FakeTree> remote_ = FakeTree::Make("remote", "https://srv.example/files");
  std::shared_ptr<syncer::Profile> profile_ = std::make_shared<syncer::Profile>();
};

TEST_F(SourceRead, ASourceReplacedByAnOlderCopyAfterTheDecisionIsNotSent) {
  const fs::path file = dir_.path() / "a.txt";
  WriteAt(file, "the newest version", at(10));
  remote_->PutFile("/a.txt", "server", at(5));
  std::shared_ptr<syncer::Syncer> local = File::New(file.string());
  std::shared_ptr<syncer::Syncer> remote = remote_->Entry("/a.txt");

  // The worker is busy with another upload while the decision is made and the copy put back.
  testing::Gate busy;
  remote_->PutFile("/busy.txt", "old", at(0));
  remote_->OnCall(FakeOp::kWrite, [&](const std::string& path) {
    if (path == "/busy.txt") busy.Pass();
  });
  WriteAt(dir_.path() / "busy.txt", "new", at(1));
  std::thread first([&] {
    EXPECT_THAT(
        profile_->Sync(File::New((dir_.path() / "busy.txt").string()), remote_->Entry("/busy.txt")),
        IsOk());
  });
  ASSERT_TRUE(busy.WaitForArrivals(1));
  Status result;
  std::thread second([&] { result = profile_->Sync(local, remote); });
  ASSERT_TRUE(Eventually([&] { return profile_->PendingChanges(); }, 1u));
  WriteAt(file, "older", at(1));
  busy.Open();
  first.join();
  second.join();

  EXPECT_THAT(result, StatusIsKind(&syncer::kSourceChanged));
  EXPECT_THAT(result, HasErrorText("Sync source " + file.string() +
                                   " changed after the change was decided"));
  EXPECT_EQ(remote_->Content("/a.txt"), "server") << "the server's newer file is kept";
}

TEST_F(SourceRead, ASourceEditedWhileItIsReadIsNotSentWithTheOldTime) {
  const fs::path file = dir_.path() / "a.txt";
  WriteAt(file, "first draft", at(10));
  remote_->PutFile("/a.txt", "server", at(5));
  // The edit lands once the upload has begun: same size, a new time.
  remote_->OnCall(FakeOp::kWrite,
                  [&](const std::string&) { WriteAt(file, "FIRST DRAFT", at(20)); });

  Status result = profile_->Sync(File::New(file.string()), remote_->Entry("/a.txt"));
  EXPECT_THAT(result, StatusIsKind(&platform::kChangedWhileRead));
  EXPECT_EQ(remote_->Content("/a.txt"), "server");
  EXPECT_EQ(remote_->ModifiedOf("/a.txt"), at(5));

  // Decided afresh, the edited file goes with its own time.
  remote_->OnCall(FakeOp::kWrite, nullptr);
  EXPECT_THAT(profile_->Sync(File::New(file.string()), remote_->Entry("/a.txt")), IsOk());
  EXPECT_EQ(remote_->Content("/a.txt"), "FIRST DRAFT");
  EXPECT_EQ(remote_->ModifiedOf("/a.txt"), at(20));
}

}  // namespace
}  // namespace brinmoor::local
