#include "syncer/staged_changes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/local_files.h"
#include "support/status_matchers.h"
#include "support/temp_dir.h"
#include "syncer/change_item.h"

namespace brinmoor::syncer {
namespace {

using ::brinmoor::testing::IsOk;
using ::brinmoor::testing::NamesIn;
using ::brinmoor::testing::ReadFile;
using ::brinmoor::testing::TempDir;
using ::testing::StartsWith;

class StagedReplacement final : public StagedWrite {
 public:
  explicit StagedReplacement(std::unique_ptr<platform::FileReplacement> replacement)
      : replacement_(std::move(replacement)) {}
  platform::FileReplacement& Content() override { return *replacement_; }
  Status Place() override { return replacement_->Place(); }

 private:
  std::unique_ptr<platform::FileReplacement> replacement_;
};

// Eight workers stage writes at once, so flushes are shared: each submitter still hears of its
// own write, a write whose rename fails (a folder holds its name) leaves nothing behind, and
// every change leaves the queue.
TEST(StagedChanges, EverySubmitterHearsOfItsOwnWrite) {
  constexpr int kChanges = 64;
  TempDir dir;
  ChangeQueue changes(kChanges);
  StagedChanges staged(changes, "staged-test");
  std::vector<std::shared_ptr<changeItem>> items;
  for (int i = 0; i < kChanges; ++i) {
    auto item = std::make_shared<changeItem>();
    item->scope = "f" + std::to_string(i);
    item->done = std::make_shared<util::Rendezvous<Status>>();
    if (i % 5 == 0) {
      std::filesystem::create_directories(dir.Join(item->scope + "/inside"));
    }
    ASSERT_TRUE(changes.Send(item));
    items.push_back(std::move(item));
  }
  // The workers end once every change has been handed out.
  changes.Close();

  std::atomic<int> names{0};
  auto newName = [&] { return "t" + std::to_string(names++); };
  auto stage = [&](changeItem& item) -> Status {
    const std::string content = "content of " + item.scope;
    Result<std::unique_ptr<platform::FileReplacement>> replacement =
        platform::BeginReplacing(dir.Join(item.scope), newName);
    if (!replacement.ok()) return replacement.status();
    if (Status s = (*replacement)->Write(content.data(), content.size()); !s.ok()) return s;
    if (Status s = (*replacement)->Finish(base::Now()); !s.ok()) return s;
    item.staged = std::make_unique<StagedReplacement>(std::move(*replacement));
    return Status();
  };
  std::vector<std::thread> workers;
  for (int w = 0; w < 8; ++w) {
    workers.emplace_back([&] {
      while (std::shared_ptr<changeItem> item = changes.Take()) {
        if (Status s = stage(*item); !s.ok()) {
          CompleteChange(changes, "staged-test", *item, s);
          continue;
        }
        staged.Add(std::move(item));
      }
    });
  }
  // Each submitter waits for its own result, as a reconciliation does.
  std::vector<Status> results(kChanges);
  std::vector<std::thread> submitters;
  for (int i = 0; i < kChanges; ++i) {
    submitters.emplace_back([&, i] { results[i] = items[i]->done->Take(); });
  }
  for (std::thread& submitter : submitters) submitter.join();
  for (int i = 0; i < kChanges; ++i) {
    SCOPED_TRACE(i);
    const std::string path = dir.Join(items[i]->scope);
    if (i % 5 == 0) {
      // The operating system's own reason follows ("Is a directory", "Access denied").
      EXPECT_FALSE(results[i].ok());
      EXPECT_THAT(results[i].text(), StartsWith("rename " + path + ": "));
    } else {
      EXPECT_THAT(results[i], IsOk());
      EXPECT_EQ(ReadFile(path), "content of " + items[i]->scope);
    }
  }
  for (std::thread& worker : workers) worker.join();
  EXPECT_EQ(changes.running(), 0u);
  EXPECT_EQ(NamesIn(dir.path()).size(), static_cast<std::size_t>(kChanges));
}

}  // namespace
}  // namespace brinmoor::syncer
