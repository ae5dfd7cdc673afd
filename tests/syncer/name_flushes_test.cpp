#include "syncer/name_flushes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "support/status_matchers.h"
#include "support/temp_dir.h"

namespace brinmoor::syncer {
namespace {

using testing::IsOk;

// The base writer holds back what both sides agreed on while a flush fails; a folder that is
// gone, or that a file has replaced, must therefore count as flushed, or nothing would ever be
// stored again.
TEST(NameFlushes, FoldersThatAreGoneOrNoFolderAnyMoreCountAsFlushed) {
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> after;
  };
  const Case cases[] = {
      {"still there", [](const std::filesystem::path&) {}},
      {"removed", [](const std::filesystem::path& p) { std::filesystem::remove_all(p); }},
      {"replaced by a file",
       [](const std::filesystem::path& p) {
         std::filesystem::remove_all(p);
         testing::WriteFile(p, "now a file");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const std::filesystem::path folder = dir.path() / "folder";
    testing::WriteFile(folder / "new.txt", "downloaded");
    NoteNewName(folder.string());
    c.after(folder);
    EXPECT_THAT(FlushNewNames(), IsOk());
    EXPECT_THAT(FlushNewNames(), IsOk()) << "nothing is left noted";
  }
}

}  // namespace
}  // namespace brinmoor::syncer
