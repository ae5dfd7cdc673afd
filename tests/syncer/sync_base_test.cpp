// What both sides agreed on, in the real store: lookups see what waits to be written, a folder's
// forgetting takes everything below it along, and the file counts follow.
#include "syncer/sync_base.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "datastore/store.h"
#include "support/temp_dir.h"
#include "syncer/base_writer.h"

namespace brinmoor::syncer {
namespace {

using ::testing::ElementsAre;
using ::testing::Key;

// A fixed time instead of the clock, so an entry built once for Agree and again for the
// expectation compares equal.
const base::Time kRecordedAt = base::Time(std::chrono::seconds(1'700'000'000));

AgreedEntry RecordedFile(std::int64_t size) {
  return AgreedEntry{false, size, kRecordedAt};
}
const AgreedEntry kRecordedFolder{true, 0, {}};

// The framework builds a new fixture object for each test, so each gets its own directory and
// store, and several tests can use the profile "p" without meeting each other's records.
class SyncBaseTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(datastore::Open(dir_.Join("sync.ds")).ok()); }
  void TearDown() override {
    // The writer is shared by all tests in the process, so what still waits must be written while
    // this test's store is open.
    BaseWriter::Shared().Flush();
    (void)datastore::Close();
  }

  testing::TempDir dir_;
};

TEST_F(SyncBaseTest, AgreementsAreSeenAtOnceAndKeptForTheNextInstance) {
  SyncBase base("/home/u/Sync_http://host/v1/file/docs");
  ASSERT_TRUE(base.Agree("/a.txt", RecordedFile(1)).ok());
  ASSERT_TRUE(base.Agree("/d", kRecordedFolder).ok());
  ASSERT_TRUE(base.Agree("/d/b.txt", RecordedFile(2)).ok());
  EXPECT_EQ(base.Get("/d/b.txt"), RecordedFile(2));
  // A folder lists only its direct children, by bare name and in order: "/d/b.txt" shows up as
  // neither "b.txt" nor a path.
  EXPECT_THAT(base.Folder("/"), ElementsAre(Key("a.txt"), Key("d")));
  // Folders are not counted: "/a.txt" and "/d/b.txt" make 2, "/d" adds nothing.
  EXPECT_EQ(base.Files(), 2u);

  BaseWriter::Shared().Flush();
  SyncBase again("/home/u/Sync_http://host/v1/file/docs");
  EXPECT_EQ(again.Get("/a.txt"), RecordedFile(1));
  EXPECT_EQ(again.Files(), 2u);
  EXPECT_EQ(again.Get("/d/b.txt"), RecordedFile(2));

  // The versions on their way to the other side come back as they were noted.
  AgreedEntry underWay{.pending = true};
  // The three versions differ in number and time, so mixing up any two of them on the way through
  // the store would fail the comparison.
  underWay.sending = NotedVersion{3, kRecordedAt + std::chrono::seconds(2)};
  underWay.sent = NotedVersion{2, kRecordedAt + std::chrono::seconds(1)};
  underWay.receiving = NotedVersion{0, kRecordedAt};
  ASSERT_TRUE(again.Agree("/c.txt", underWay).ok());
  BaseWriter::Shared().Flush();
  EXPECT_EQ(SyncBase("/home/u/Sync_http://host/v1/file/docs").Get("/c.txt"), underWay);
  EXPECT_EQ(SyncBase("/home/u/Other_http://host/v1/file/docs").Get("/a.txt"), std::nullopt)
      << "another profile keeps records of its own";
}

// Lookups keep decoded records between writes; every write, and another store, reads them afresh.
TEST_F(SyncBaseTest, ALookupAfterAWriteSeesTheWrite) {
  struct WriteRow {
    const char* name;
    std::function<void(SyncBase&)> write;
    std::optional<AgreedEntry> want;  // of "/d/a.txt" afterwards
  };
  const WriteRow rows[] = {
      {"agreed again", [](SyncBase& b) { ASSERT_TRUE(b.Agree("/d/a.txt", RecordedFile(2)).ok()); },
       RecordedFile(2)},
      {"the file forgotten", [](SyncBase& b) { ASSERT_TRUE(b.Forget("/d/a.txt").ok()); },
       std::nullopt},
      {"its folder forgotten", [](SyncBase& b) { ASSERT_TRUE(b.Forget("/d").ok()); }, std::nullopt},
      {"another store opened",
       [this](SyncBase&) {
         // The same SyncBase lives on while the store beneath it is swapped for an empty one, so a
         // record kept from "sync.ds" must not be answered.
         ASSERT_TRUE(datastore::Close().ok());
         ASSERT_TRUE(datastore::Open(dir_.Join("other.ds")).ok());
       },
       std::nullopt},
  };
  for (const WriteRow& row : rows) {
    SCOPED_TRACE(row.name);
    // Closes what SetUp or the previous row left open, then removes both files so every row starts
    // empty. Removing a file that does not exist is no error here.
    ASSERT_TRUE(datastore::Close().ok());
    std::filesystem::remove(dir_.Join("sync.ds"));
    std::filesystem::remove(dir_.Join("other.ds"));
    ASSERT_TRUE(datastore::Open(dir_.Join("sync.ds")).ok());
    SyncBase base("p");
    ASSERT_TRUE(base.Agree("/d", kRecordedFolder).ok());
    ASSERT_TRUE(base.Agree("/d/a.txt", RecordedFile(1)).ok());
    // Without this flush the lookup below could be answered from the waiting writes, and no record
    // read from the store would be kept for the row to outdate.
    BaseWriter::Shared().Flush();
    EXPECT_EQ(base.Get("/d/a.txt"), RecordedFile(1));  // read from the store and kept

    // A failed ASSERT inside the lambda leaves only the lambda, so the checks below still run.
    row.write(base);
    EXPECT_EQ(base.Get("/d/a.txt"), row.want);
    BaseWriter::Shared().Flush();
    EXPECT_EQ(base.Get("/d/a.txt"), row.want) << "once written to the store";
    EXPECT_EQ(base.Folder("/d").count("a.txt"), row.want ? 1u : 0u);
  }
}

TEST_F(SyncBaseTest, ForgettingAFolderTakesEverythingBelowIt) {
  SyncBase base("p");
  for (const char* file : {"/keep.txt", "/d/a", "/d/e/b", "/d/e/f/c", "/de/x"}) {
    ASSERT_TRUE(base.Agree(file, RecordedFile(1)).ok());
  }
  for (const char* folder : {"/d", "/d/e", "/d/e/f", "/de"}) {
    ASSERT_TRUE(base.Agree(folder, kRecordedFolder).ok());
  }
  // Counts at every depth: "/d/a", "/d/e/b" and "/d/e/f/c" make 3, without the folders between
  // them.
  EXPECT_EQ(base.FilesBelow("/d"), 3u);

  ASSERT_TRUE(base.Forget("/d").ok());
  EXPECT_EQ(base.Get("/d"), std::nullopt);
  EXPECT_EQ(base.Get("/d/e/f/c"), std::nullopt);
  EXPECT_EQ(base.FilesBelow("/d"), 0u);
  EXPECT_EQ(base.Get("/de/x"), RecordedFile(1)) << "a folder whose name only begins like it stays";
  // Five files less the three below "/d" leaves "/keep.txt" and "/de/x".
  EXPECT_EQ(base.Files(), 2u);
  // No flush comes first, so a new instance must count correctly even if the forgetting still
  // waits to be written.
  EXPECT_EQ(SyncBase("p").Files(), 2u);
}

TEST_F(SyncBaseTest, AFileForgottenOrAgreedAgainCountsOnce) {
  SyncBase base("p");
  ASSERT_TRUE(base.Agree("/a", RecordedFile(1)).ok());
  ASSERT_TRUE(base.Agree("/a", RecordedFile(2)).ok());
  EXPECT_EQ(base.Files(), 1u);
  ASSERT_TRUE(base.Forget("/a").ok());
  // Forgetting an absent path succeeds and must not lower the count a second time.
  ASSERT_TRUE(base.Forget("/a").ok());
  EXPECT_EQ(base.Files(), 0u);
  EXPECT_EQ(base.Get("/a"), std::nullopt);
  EXPECT_TRUE(base.Folder("/").empty());
}

}  // namespace
}  // namespace brinmoor::syncer
