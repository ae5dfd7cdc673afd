// The program's temporary files on a real disk: the ones a killed write left behind are removed,
// the ones this process is writing at that moment are not, and a user's file that only looks
// like one is never touched.
#include "local/temp_files.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

#include "local/local_entry.h"
#include "local/temp_names.h"
#include "support/readers.h"
#include "support/status_matchers.h"
#include "support/temp_dir.h"

namespace brinmoor::local {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::HeldReader;
using testing::IsOk;
using testing::NamesIn;
using testing::ReadFile;
using testing::TempDir;
using ::testing::UnorderedElementsAre;
using testing::WriteFile;

TEST(TemporaryFiles, OnlyTheProgramsLeftOverTemporaryFilesInTheFolderItselfAreRemoved) {
  TempDir dir;
  const std::string stale = NewTemporaryName();
  const std::string below = NewTemporaryName();
  const std::string folderNamed = NewTemporaryName();
  WriteFile(dir.Join(stale), "half a download");
  WriteFile(dir.Join("a.txt"), "a");
  // The user's own files, whatever they resemble.
  for (const char* userName :
       {"report.tmp", ".~brinmoor-notes.tmp", ".~brinmoor-0123456789ABCDEF.tmp"}) {
    WriteFile(dir.Join(userName), "mine");
  }
  fs::create_directory(dir.Join(folderNamed));
  fs::create_directory(dir.Join("sub"));
  WriteFile(dir.Join("sub/" + below), "left for the watch of sub");

  EXPECT_EQ(RemoveStaleTemporaries(dir.path().string()), 1u);
  EXPECT_THAT(NamesIn(dir.path()),
              UnorderedElementsAre("a.txt", "report.tmp", ".~brinmoor-notes.tmp",
                                   ".~brinmoor-0123456789ABCDEF.tmp", folderNamed, "sub"));
  EXPECT_TRUE(fs::exists(dir.Join("sub/" + below)));
  EXPECT_EQ(RemoveStaleTemporaries(dir.Join("missing")), 0u);
}

TEST(TemporaryFiles, ATemporaryFileThisProcessIsWritingIsLeftToItsWrite) {
  // Two profiles share the folder: one starts watching it while the other downloads into it.
  TempDir dir;
  auto held = std::make_unique<HeldReader>('w');
  HeldReader* reader = held.get();
  Status written;
  std::thread writer([&] {
    written = File::New(dir.Join("download.bin"))
                  ->Write(std::move(held), 1, base::Now() - std::chrono::hours(1));
  });
  ASSERT_TRUE(reader->WaitReading(30s));
  std::vector<std::string> during = NamesIn(dir.path());
  ASSERT_EQ(during.size(), 1u);
  EXPECT_TRUE(IsTemporaryName(during[0]));

  EXPECT_EQ(RemoveStaleTemporaries(dir.path().string()), 0u);
  EXPECT_EQ(NamesIn(dir.path()), during);

  reader->Release();
  writer.join();
  EXPECT_THAT(written, IsOk());
  EXPECT_THAT(NamesIn(dir.path()), UnorderedElementsAre("download.bin"));
  EXPECT_EQ(ReadFile(dir.Join("download.bin")), "w");

  // Once the write is over, a file under its old temporary name is a left-over like any other.
  WriteFile(dir.Join(during[0]), "left behind");
  EXPECT_EQ(RemoveStaleTemporaries(dir.path().string()), 1u);
  EXPECT_THAT(NamesIn(dir.path()), UnorderedElementsAre("download.bin"));
}

}  // namespace
}  // namespace brinmoor::local
