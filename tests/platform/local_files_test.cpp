#include "platform/local_files.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/os_error.h"
#include "support/status_matchers.h"
#include "support/temp_dir.h"

namespace brinmoor::platform {
namespace {

namespace fs = std::filesystem;
using testing::HasErrorText;
using testing::IsOk;
using testing::ReadFile;
using testing::StatusIs;
using testing::TempDir;
using ::testing::UnorderedElementsAre;
using testing::WriteFile;

std::vector<std::string> namesIn(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  return names;
}

Status replace(const std::string& path, const std::string& content,
               const std::function<std::string()>& newName) {
  Result<std::unique_ptr<FileReplacement>> replacement = BeginReplacing(path, newName);
  if (!replacement.ok()) return replacement.status();
  if (Status s = (*replacement)->Write(content.data(), content.size()); !s.ok()) return s;
  return (*replacement)->Commit(util::Now());
}

// Another file under the name a replacement picks (a user's, or a second writer's temporary
// file) is never opened, let alone overwritten or removed.
TEST(LocalFiles, ATakenTemporaryNameIsNeverOpened) {
  struct Row {
    const char* name;
    std::vector<std::string> names;  // the names offered, the last one again and again
    const char* wantContent;
  } rows[] = {
      {"the next name is free", {"taken", "fresh"}, "new"},
      {"every name is taken", {"taken"}, "old"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    std::string target = dir.Join("a.txt");
    WriteFile(target, "old");
    WriteFile(dir.Join("taken"), "someone else's");
    std::size_t calls = 0;
    auto newName = [&] { return row.names[std::min(calls++, row.names.size() - 1)]; };

    Status s = replace(target, "new", newName);
    if (row.names.size() > 1) {
      EXPECT_THAT(s, IsOk());
    } else {
      EXPECT_THAT(s, HasErrorText("open " + target + ": File exists"));
      EXPECT_GT(calls, 1u) << "a taken name is followed by another try";
    }
    EXPECT_EQ(ReadFile(target), row.wantContent);
    EXPECT_EQ(ReadFile(dir.Join("taken")), "someone else's");
    EXPECT_THAT(namesIn(dir.path()), UnorderedElementsAre("a.txt", "taken"));
  }
}

TEST(LocalFiles, AReplacementDroppedBeforeCommitLeavesNothingBehind) {
  TempDir dir;
  std::string target = dir.Join("a.txt");
  WriteFile(target, "old");
  {
    Result<std::unique_ptr<FileReplacement>> replacement =
        BeginReplacing(target, [] { return std::string("half"); });
    ASSERT_THAT(replacement, IsOk());
    ASSERT_THAT((*replacement)->Write("new", 3), IsOk());
    EXPECT_THAT(namesIn(dir.path()), UnorderedElementsAre("a.txt", "half"));
  }
  EXPECT_EQ(ReadFile(target), "old");
  EXPECT_THAT(namesIn(dir.path()), UnorderedElementsAre("a.txt"));

  Result<std::unique_ptr<FileReplacement>> inMissingFolder =
      BeginReplacing(dir.Join("gone/a.txt"), [] { return std::string("t"); });
  EXPECT_THAT(inMissingFolder, StatusIs(kNotExist));
}

}  // namespace
}  // namespace brinmoor::platform
