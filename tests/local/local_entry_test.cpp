/*
 * Checks the local side's file entry against a real disk: what it reads from a path, how it lists
 * folders, and how it writes, renames, creates and deletes. Tests build state in a temporary
 * folder with direct system calls, act through a fresh File, then look at the disk again without
 * it, so an error in the entry cannot hide itself. ScriptedReader feeds writes that break off or
 * miss their announced size, and LocalSide plugs the same entry into the shared conformance suite.
 * Tests of stamped names run under a fixed time zone.
 */
#include "local/local_entry.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <optional>

#include "local/temp_names.h"
#include "platform/os_error.h"
#include "support/entry_conformance.h"
#include "support/readers.h"
#include "support/status_matchers.h"
#include "support/temp_dir.h"
#include "syncer/profile.h"

namespace brinmoor::local {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using ::testing::ElementsAre;
using testing::EntryConformance;
using testing::HasErrorText;
using testing::IsOk;
using testing::NamesIn;
using testing::ReadFile;
using testing::StatusIs;
using testing::TempDir;
using ::testing::UnorderedElementsAre;
using testing::WriteFile;

// Reads the fields as UTC, whatever zone the machine is in. The fraction is added apart because
// the calendar sum counts whole seconds: ns = 500'000'000 gives half a second past s.
base::Time at(int y, unsigned mo, unsigned d, int h, int mi, int s, long long ns = 0) {
  return base::Time(sys_days(year(y) / month(mo) / day(d)) + hours(h) + minutes(mi) + seconds(s)) +
         nanoseconds(ns);
}

// Rounding down, not toward zero, keeps the nanosecond part within 0 to 999'999'999 even for times
// before 1970, as utimensat demands.
void setModified(const std::string& path, base::Time t) {
  auto secs = floor<seconds>(t);
  // The first slot is the access time; with UTIME_NOW its seconds field is ignored.
  timespec times[2] = {{0, UTIME_NOW},
                       {static_cast<time_t>(secs.time_since_epoch().count()),
                        static_cast<long>((t - secs).count())}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// Reads the time straight from the disk at full precision, since an entry's own Modified() is
// rounded to seconds. If stat fails, the zeroed struct yields the epoch and the test is already
// marked as failed.
base::Time modifiedOnDisk(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return base::Time(seconds(st.st_mtim.tv_sec) + nanoseconds(st.st_mtim.tv_nsec));
}

// The local side for the suite every Syncer side shares.
class LocalSide : public testing::ConformanceSide {
 public:
  std::shared_ptr<syncer::Syncer> Entry(const std::string& path) override {
    // The path is appended without a separator, so it must begin with a slash; otherwise it would
    // name something beside the root instead of inside it.
    return File::New(root_.path().string() + path);
  }
  void PutFile(const std::string& path, const std::string& content, base::Time modified) override {
    WriteFile(root_.path().string() + path, content);
    // The time is set last because writing the content would move it to now.
    setModified(root_.path().string() + path, modified);
  }
  void PutDir(const std::string& path) override {
    fs::create_directories(root_.path().string() + path);
  }
  std::vector<std::string> Names(const std::string& path) override {
    return NamesIn(root_.path().string() + path);
  }

 private:
  TempDir root_;
};

// The factory builds a new LocalSide on each call, and with it a temporary root of its own.
INSTANTIATE_TEST_SUITE_P(Local, EntryConformance,
                         ::testing::Values(testing::ConformanceSideFactory{
                             "Local", [] { return std::make_unique<LocalSide>(); }}),
                         testing::ConformanceSideName());

// A reader over a text that can fail after a number of bytes; it notes whether it was closed.
class ScriptedReader : public base::Reader {
 public:
  ScriptedReader(std::string text, std::optional<std::size_t> failAfter, bool* closed)
      : text_(std::move(text)), failAfter_(failAfter), closed_(closed) {}

  // Gives at most three bytes a call, so the writer has to loop. With "new content" and failAfter
  // 4 the calls return 3 bytes, then 1, then the error; without failAfter a count of 0 marks the
  // end.
  Result<std::size_t> Read(char* buffer, std::size_t n) override {
    if (failAfter_ && offset_ >= *failAfter_) return Status::Error("connection reset");
    std::size_t limit = failAfter_ ? std::min(text_.size(), *failAfter_) : text_.size();
    // offset_ never passes limit, so the unsigned subtraction cannot wrap round.
    std::size_t count = std::min({n, limit - offset_, std::size_t{3}});
    text_.copy(buffer, count, offset_);
    offset_ += count;
    return count;
  }
  Status Close() override {
    *closed_ = true;
    return Status();
  }

 private:
  std::string text_;
  std::optional<std::size_t> failAfter_;
  std::size_t offset_ = 0;
  // Points to a flag of the test, which must outlive the reader: Write takes ownership of the
  // reader, so the test cannot ask it afterwards.
  bool* closed_;
};

TEST(LocalEntry, MissingPathIsAnEmptySnapshot) {
  TempDir dir;
  std::shared_ptr<File> entry = File::New(dir.Join("missing"));
  EXPECT_FALSE(entry->Exists());
  EXPECT_FALSE(entry->IsDir());
  EXPECT_FALSE(entry->Deleted());
  EXPECT_EQ(entry->Size(), 0);
  EXPECT_EQ(entry->Modified(), base::Time{});
  EXPECT_EQ(entry->ID(), dir.Join("missing"));
  EXPECT_THAT(entry->Open(), HasErrorText("file does not exist"));
  EXPECT_THAT(entry->Open(), StatusIs(platform::kNotExist));
}

// The entry shows whole seconds although the disk holds the fraction: 10:00:00.500 becomes
// 10:00:01, and 10:00:00.499 becomes 10:00:00. Current() has to agree with Modified().
TEST(LocalEntry, ModifiedIsRoundedToTheNearestSecondHalfUp) {
  TempDir dir;
  struct Row {
    const char* name;
    base::Time onDisk;
    base::Time want;
  } rows[] = {
      {"half a second goes up", at(2024, 3, 5, 10, 0, 0, 500'000'000), at(2024, 3, 5, 10, 0, 1)},
      {"just below half goes down", at(2024, 3, 5, 10, 0, 0, 499'000'000),
       at(2024, 3, 5, 10, 0, 0)},
      {"whole second stays", at(2024, 3, 5, 10, 0, 0), at(2024, 3, 5, 10, 0, 0)},
  };
  std::string path = dir.Join("a.txt");
  WriteFile(path, "x");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    setModified(path, row.onDisk);
    std::shared_ptr<File> entry = File::New(path);
    EXPECT_EQ(entry->Modified(), row.want);
    EXPECT_EQ(entry->Current()->modified, row.want);
  }
}

TEST(LocalEntry, ChildrenListsWhatExistsAndLeavesOutTemporaryFiles) {
  TempDir dir;
  WriteFile(dir.Join("a.txt"), "a");
  fs::create_directory(dir.Join("sub"));
  // Left behind by a write that never finished.
  WriteFile(dir.Join(NewTemporaryName()), "half a download");
  // Listed by the folder, but gone when its metadata is read.
  fs::create_symlink(dir.Join("nowhere"), dir.Join("vanished"));

  Result<std::vector<std::shared_ptr<File>>> children = File::New(dir.path().string())->Children();
  ASSERT_THAT(children, IsOk());
  std::vector<std::string> ids;
  for (const auto& child : *children) ids.push_back(child->ID());
  EXPECT_THAT(ids, UnorderedElementsAre(dir.Join("a.txt"), dir.Join("sub")));

  // Neither a plain file nor a missing path is an error here; both give an empty list.
  for (const char* notAFolder : {"a.txt", "missing"}) {
    SCOPED_TRACE(notAFolder);
    Result<std::vector<std::shared_ptr<File>>> none = File::New(dir.Join(notAFolder))->Children();
    ASSERT_THAT(none, IsOk());
    EXPECT_TRUE(none->empty());
  }
}

// Children() leaves temporary names out, so a user's file taken for one would vanish from the
// listing. The near misses have, in turn, ordinary words between the right prefix and ending, no
// prefix, no ending, and capital letters among the digits.
TEST(LocalEntry, TemporaryNamesAreRecognisedExactly) {
  EXPECT_TRUE(IsTemporaryName(NewTemporaryName()));
  EXPECT_NE(NewTemporaryName(), NewTemporaryName());
  for (const char* userName : {".~brinmoor-notes.tmp", "report.tmp", ".~brinmoor-0123456789abcdef",
                               ".~brinmoor-0123456789ABCDEF.tmp"}) {
    SCOPED_TRACE(userName);
    EXPECT_FALSE(IsTemporaryName(userName));
  }
}

// In the first row the announced 11 bytes match the text, so the reader's error is the sole cause.
// The others offer 5 or 7 bytes where 6 are announced; too many is refused just as too few, with
// the same message.
TEST(LocalEntry, FailedWriteLeavesTheOldFileAsItWas) {
  struct Row {
    const char* name;
    bool existing;
    std::string text;
    std::optional<std::size_t> failAfter;
    std::int64_t size;
    const char* wantError;
  } rows[] = {
      {"reader fails midway", true, "new content", 4, 11, "connection reset"},
      {"fewer bytes than announced", true, "12345", std::nullopt, 6, "short write"},
      {"more bytes than announced", true, "1234567", std::nullopt, 6, "short write"},
      {"short write to a new path", false, "12345", std::nullopt, 6, "short write"},
  };
  // The fraction of 0.6 s would show if the old time were put back rounded instead of never being
  // touched.
  const base::Time oldTime = at(2020, 1, 2, 3, 4, 5, 600'000'000);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    std::string path = dir.Join("a.txt");
    if (row.existing) {
      WriteFile(path, "the old content");
      setModified(path, oldTime);
    }
    bool closed = false;
    Status s =
        File::New(path)->Write(std::make_unique<ScriptedReader>(row.text, row.failAfter, &closed),
                               row.size, at(2024, 1, 1, 0, 0, 0));
    EXPECT_THAT(s, HasErrorText(row.wantError));
    EXPECT_TRUE(closed) << "the reader is closed on every way out";
    if (row.existing) {
      EXPECT_EQ(ReadFile(path), "the old content");
      EXPECT_EQ(modifiedOnDisk(path), oldTime);
      EXPECT_THAT(NamesIn(dir.path()), ElementsAre("a.txt")) << "no temporary file is left";
    } else {
      EXPECT_TRUE(NamesIn(dir.path()).empty());
    }
  }
}

// The old file is longer than the new content, so a leftover tail would show, and its mode 0600
// must survive the replacement.
TEST(LocalEntry, WriteKeepsFullPrecisionTimeAndThePermissionBits) {
  TempDir dir;
  std::string path = dir.Join("a.txt");
  WriteFile(path, std::string(100, 'x'));
  ASSERT_EQ(chmod(path.c_str(), 0600), 0);
  const base::Time t = at(2024, 3, 5, 10, 0, 0, 123'456'789);
  bool closed = false;
  ASSERT_THAT(File::New(path)->Write(
                  std::make_unique<ScriptedReader>("ten bytes!", std::nullopt, &closed), 10, t),
              IsOk());
  EXPECT_TRUE(closed);
  EXPECT_EQ(ReadFile(path), "ten bytes!");
  EXPECT_EQ(modifiedOnDisk(path), t);
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_THAT(NamesIn(dir.path()), ElementsAre("a.txt"));

  // Zero announced bytes and a reader that ends at once are a valid write: the file is created and
  // gets its time.
  std::string empty = dir.Join("empty");
  ASSERT_THAT(
      File::New(empty)->Write(std::make_unique<ScriptedReader>("", std::nullopt, &closed), 0, t),
      IsOk());
  EXPECT_EQ(fs::file_size(empty), 0u);
  EXPECT_EQ(modifiedOnDisk(empty), t);
}

// The pieces a reader gives are gathered into larger writes; whatever their sizes, the file
// holds exactly the content, also where it ends just before, at or just after a whole write, and
// where its first parts were let go from memory while the rest was still being written.
TEST(LocalEntry, WriteGathersAReadersPiecesIntoTheWholeContent) {
  constexpr std::size_t kKiB = 1024, kMiB = 1024 * kKiB;
  const std::size_t sizes[] = {1,          64 * kKiB,    64 * kKiB + 1, 256 * kKiB - 1,
                               256 * kKiB, 2 * kMiB + 5, 24 * kMiB + 3};
  for (std::size_t size : sizes) {
    SCOPED_TRACE(size);
    TempDir dir;
    const std::string path = dir.Join("a.bin");
    std::string content(size, '\0');
    // The pattern repeats every 251 bytes, a prime, so it never lines up with blocks of a power of
    // two: a 64 KiB block that is lost, doubled or swapped with its neighbour changes the content.
    for (std::size_t i = 0; i < size; ++i) content[i] = static_cast<char>(i * 31 % 251);
    ASSERT_THAT(File::New(path)->Write(std::make_unique<testing::StringReader>(content, 7777),
                                       static_cast<std::int64_t>(size), at(2024, 1, 1, 0, 0, 0)),
                IsOk());
    EXPECT_EQ(ReadFile(path), content);
  }
}

// Stamps are written in local time, so the expected names hold only in a known zone. The previous
// TZ is put back after each test.
class LocalEntryInFixedZone : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    // Copied before setenv, which may invalidate the pointer from getenv. An optional tells an
    // unset TZ from an empty one.
    if (tz != nullptr) saved_ = tz;
    setenv("TZ", "UTC", 1);
    // Makes the C library take up the changed TZ.
    tzset();
  }
  void TearDown() override {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  std::optional<std::string> saved_;
};

// The stamp goes before the last dot of the file name alone: a dot in a folder's name does not
// count, and for ".profile" the leading dot does, so the stamp comes first. A one-digit day is
// padded with a space, as in "Mar  5".
TEST_F(LocalEntryInFixedZone, StampGoesBeforeTheExtension) {
  struct Row {
    const char* path;
    base::Time at;
    const char* want;
  } rows[] = {
      {"/d/report.txt", at(2015, 3, 5, 14, 3, 22), "/d/reportMar  5 14:03:22.txt"},
      {"/d/report.txt", at(2015, 3, 15, 14, 3, 22), "/d/reportMar 15 14:03:22.txt"},
      {"/d/notes", at(2015, 3, 5, 14, 3, 22), "/d/notesMar  5 14:03:22"},
      {"/d/.profile", at(2015, 3, 5, 14, 3, 22), "/d/Mar  5 14:03:22.profile"},
      {"/d/archive.tar.gz", at(2015, 12, 1, 0, 0, 9), "/d/archive.tarDec  1 00:00:09.gz"},
      {"/d.old/notes", at(2015, 3, 5, 14, 3, 22), "/d.old/notesMar  5 14:03:22"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path);
    EXPECT_EQ(StampedPath(row.path, row.at), row.want);
  }
}

TEST_F(LocalEntryInFixedZone, RenameMovesAsideAndNeverReplacesAnEarlierCopy) {
  TempDir dir;
  std::string path = dir.Join("report.txt");
  WriteFile(path, "first");
  // The clock may tick during the rename, so the name may carry the second before or after it.
  base::Time before = base::Now();
  ASSERT_THAT(File::New(path)->Rename(), IsOk());
  base::Time after = base::Now();
  EXPECT_FALSE(fs::exists(path));
  std::vector<std::string> names = NamesIn(dir.path());
  ASSERT_EQ(names.size(), 1u);
  std::string moved = dir.Join(names[0]);
  EXPECT_TRUE(moved == StampedPath(path, before) || moved == StampedPath(path, after)) << moved;
  EXPECT_EQ(ReadFile(moved), "first");

  // A second move aside within the same second finds its name taken.
  std::vector<std::string> earlier;
  // Occupies the names of this second and the next two, so the rename meets a taken name even if
  // the clock moves on meanwhile.
  for (int s = 0; s < 3; ++s) earlier.push_back(StampedPath(path, base::Now() + seconds(s)));
  for (const std::string& name : earlier) WriteFile(name, "earlier");
  WriteFile(path, "second");
  EXPECT_THAT(File::New(path)->Rename(), StatusIs(platform::kOsError));
  EXPECT_EQ(ReadFile(path), "second");
  for (const std::string& name : earlier) EXPECT_EQ(ReadFile(name), "earlier") << name;
}

TEST(LocalEntry, RenameRefusesFoldersAndReportsAMissingFile) {
  TempDir dir;
  fs::create_directory(dir.Join("d"));
  EXPECT_THAT(File::New(dir.Join("d"))->Rename(), HasErrorText("Can't call rename on a directory"));
  EXPECT_THAT(NamesIn(dir.path()), ElementsAre("d"));
  EXPECT_THAT(File::New(dir.Join("missing"))->Rename(), StatusIs(platform::kNotExist));
}

TEST(LocalEntry, CreateDirRefusesAnExistingNameAndAMissingParent) {
  TempDir dir;
  WriteFile(dir.Join("taken"), "");
  EXPECT_THAT(File::New(dir.Join("taken"))->CreateDir(),
              HasErrorText("Can't create directory, name already exists"));
  // The parent "no" does not exist, and CreateDir does not make it; the error names the full path.
  std::string orphan = dir.Join("no/parent");
  Result<std::shared_ptr<syncer::Syncer>> made = File::New(orphan)->CreateDir();
  EXPECT_THAT(made, HasErrorText("mkdir " + orphan + ": No such file or directory"));
  EXPECT_THAT(made, StatusIs(platform::kNotExist));
}

// The link leads to a second temporary folder outside the tree, so a delete that followed it would
// remove precious.txt.
TEST(LocalEntry, DeleteRemovesALinkNotWhatItPointsTo) {
  TempDir dir;
  TempDir outside;
  WriteFile(outside.Join("precious.txt"), "keep me");
  fs::create_directories(dir.Join("tree/sub"));
  WriteFile(dir.Join("tree/sub/a.txt"), "a");
  fs::create_directory_symlink(outside.path(), dir.Join("tree/link"));

  ASSERT_THAT(File::New(dir.Join("tree"))->Delete(), IsOk());
  EXPECT_FALSE(fs::exists(dir.Join("tree")));
  EXPECT_EQ(ReadFile(outside.Join("precious.txt")), "keep me");
}

// The root's prefix is cut off, leaving the leading slash. The root itself keeps its full path
// instead of becoming empty, and a path outside the root comes back unchanged.
TEST(LocalEntry, PathIsRelativeToTheProfileRoot) {
  TempDir dir;
  auto profile = std::make_shared<syncer::Profile>();
  profile->Local = File::New(dir.path().string());
  profile->Remote = File::New("/remote");
  struct Row {
    std::string path;
    std::string want;
  } rows[] = {
      {dir.path().string(), dir.path().string()},
      {dir.Join("a/b.txt"), "/a/b.txt"},
      {"/elsewhere/c.txt", "/elsewhere/c.txt"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path);
    EXPECT_EQ(File::New(row.path)->Path(*profile), row.want);
  }
}

}  // namespace
}  // namespace brinmoor::local
