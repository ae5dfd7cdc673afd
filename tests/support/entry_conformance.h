// EntryConformance: the behaviour every Syncer side shares, as one suite that each side runs
// against its own entries (the in-memory FakeTree, local files in a temporary folder, remote
// entries against the stand-in server), so that the fake cannot drift from the real sides.
//
// Use: include this header in exactly one source file of a test program, implement
// ConformanceSide for the side, and instantiate the suite with its factory:
//
//   INSTANTIATE_TEST_SUITE_P(Local, EntryConformance,
//       ::testing::Values(ConformanceSideFactory{"Local", [] { return MakeLocalSide(); }}),
//       ConformanceSideName());
//
// Paths in the suite are below the side's root and written with "/" ("/a.txt", "/d/b.txt");
// the side maps them to its own separator. Times are whole seconds, which every side keeps.
// Only what all sides promise is checked here; texts and behaviour particular to one side
// belong to that side's own tests.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "base/time_text.h"
#include "support/status_matchers.h"
#include "syncer/syncer.h"

namespace brinmoor::testing {

class ConformanceSide {
 public:
  virtual ~ConformanceSide() = default;
  // An entry for `path`, its snapshot taken now.
  virtual std::shared_ptr<syncer::Syncer> Entry(const std::string& path) = 0;
  // Puts a file or a folder at `path` behind every entry's back; the parent exists.
  virtual void PutFile(const std::string& path, const std::string& content,
                       base::Time modified) = 0;
  virtual void PutDir(const std::string& path) = 0;
  // The names directly inside the folder `path` ("" for the root), sorted.
  virtual std::vector<std::string> Names(const std::string& path) = 0;
};

struct ConformanceSideFactory {
  std::string name;
  std::function<std::unique_ptr<ConformanceSide>()> make;

  friend void PrintTo(const ConformanceSideFactory& factory, std::ostream* out) {
    *out << factory.name;
  }
};

// Names each instantiated test after its side.
struct ConformanceSideName {
  std::string operator()(const ::testing::TestParamInfo<ConformanceSideFactory>& param) const {
    return param.param.name;
  }
};

class EntryConformance : public ::testing::TestWithParam<ConformanceSideFactory> {
 protected:
  void SetUp() override { side_ = GetParam().make(); }

  static base::Time At(int seconds) {
    return base::Time(std::chrono::sys_days(std::chrono::year(2024) / 3 / 5).time_since_epoch() +
                      std::chrono::hours(9) + std::chrono::seconds(seconds));
  }

  // The whole content of an entry, read through Open.
  static std::string ReadAll(syncer::Syncer& entry) {
    Result<std::unique_ptr<base::Reader>> reader = entry.Open();
    EXPECT_THAT(reader, IsOk());
    if (!reader) return {};
    std::string content;
    char buffer[1024];
    for (;;) {
      Result<std::size_t> n = (*reader)->Read(buffer, sizeof buffer);
      EXPECT_THAT(n, IsOk());
      if (!n || *n == 0) break;
      content.append(buffer, *n);
    }
    EXPECT_THAT((*reader)->Close(), IsOk());
    return content;
  }

  // A reader over a text, for Write.
  static std::unique_ptr<base::Reader> TextReader(std::string text) {
    class Text : public base::Reader {
     public:
      explicit Text(std::string t) : text_(std::move(t)) {}
      Result<std::size_t> Read(char* buffer, std::size_t n) override {
        std::size_t count = std::min(n, text_.size() - offset_);
        text_.copy(buffer, count, offset_);
        offset_ += count;
        return count;
      }
      Status Close() override { return Status(); }

     private:
      std::string text_;
      std::size_t offset_ = 0;
    };
    return std::make_unique<Text>(std::move(text));
  }

  std::unique_ptr<ConformanceSide> side_;
};

TEST_P(EntryConformance, SnapshotOfMissingFileAndFolder) {
  side_->PutFile("/a.txt", "four", At(0));
  side_->PutDir("/d");
  struct Case {
    const char* path;
    syncer::EntryState want;
  };
  const Case cases[] = {
      {"/missing", {false, false, 0, base::Time{}}},
      {"/a.txt", {true, false, 4, At(0)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    std::shared_ptr<syncer::Syncer> entry = side_->Entry(c.path);
    EXPECT_EQ(entry->Seen(), c.want);
    EXPECT_FALSE(entry->Deleted());
    Result<syncer::EntryState> now = entry->Current();
    ASSERT_THAT(now, IsOk());
    EXPECT_EQ(*now, entry->Seen()) << "an unchanged entry must look unchanged";
  }
  std::shared_ptr<syncer::Syncer> folder = side_->Entry("/d");
  EXPECT_TRUE(folder->Exists());
  EXPECT_TRUE(folder->IsDir());
  EXPECT_EQ(folder->Modified(), base::Time{});
  Result<syncer::EntryState> now = folder->Current();
  ASSERT_THAT(now, IsOk());
  EXPECT_EQ(*now, folder->Seen()) << "an unchanged folder must look unchanged";
}

TEST_P(EntryConformance, SnapshotStaysWhileTheSideChanges) {
  side_->PutFile("/a.txt", "four", At(0));
  std::shared_ptr<syncer::Syncer> entry = side_->Entry("/a.txt");
  side_->PutFile("/a.txt", "longer text", At(30));

  EXPECT_EQ(entry->Size(), 4);
  EXPECT_EQ(entry->Modified(), At(0));
  Result<syncer::EntryState> now = entry->Current();
  ASSERT_THAT(now, IsOk());
  EXPECT_EQ(*now, (syncer::EntryState{true, false, 11, At(30)}));
  EXPECT_EQ(side_->Entry("/a.txt")->Seen(), *now);
}

TEST_P(EntryConformance, WriteCreatesOrReplacesWithTheGivenTime) {
  side_->PutFile("/old.txt", std::string(100, 'x'), At(0));
  for (const char* path : {"/new.txt", "/old.txt"}) {
    SCOPED_TRACE(path);
    std::shared_ptr<syncer::Syncer> entry = side_->Entry(path);
    ASSERT_THAT(entry->Write(TextReader("ten bytes!"), 10, At(42)), IsOk());
    std::shared_ptr<syncer::Syncer> fresh = side_->Entry(path);
    EXPECT_EQ(fresh->Seen(), (syncer::EntryState{true, false, 10, At(42)}));
    EXPECT_EQ(ReadAll(*fresh), "ten bytes!");
  }
}

TEST_P(EntryConformance, DeleteRemovesAFolderWithItsContentAndAMissingEntryIsDone) {
  side_->PutDir("/d");
  side_->PutDir("/d/e");
  side_->PutFile("/d/e/a.txt", "a", At(0));
  side_->PutFile("/keep.txt", "k", At(0));

  EXPECT_THAT(side_->Entry("/d")->Delete(), IsOk());
  EXPECT_FALSE(side_->Entry("/d")->Exists());
  EXPECT_FALSE(side_->Entry("/d/e/a.txt")->Exists());
  EXPECT_THAT(side_->Entry("/missing")->Delete(), IsOk());
  EXPECT_THAT(side_->Names(""), ::testing::ElementsAre("keep.txt"));
}

TEST_P(EntryConformance, RenameMovesAFileAsideUnderAStampedName) {
  side_->PutFile("/report.txt", "kept", At(0));
  side_->PutDir("/d");

  std::shared_ptr<syncer::Syncer> entry = side_->Entry("/report.txt");
  ASSERT_THAT(entry->Rename(), IsOk());
  // The entry now stands for the freed name, and a write through it fills that name.
  EXPECT_FALSE(entry->Exists());
  EXPECT_EQ(entry->Size(), 0);
  EXPECT_EQ(entry->Modified(), base::Time{});
  ASSERT_THAT(entry->Current(), IsOk());
  EXPECT_EQ(*entry->Current(), entry->Seen());
  std::vector<std::string> names = side_->Names("");
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(names[0], "d");
  EXPECT_THAT(names[1], ::testing::StartsWith("report"));
  EXPECT_THAT(names[1], ::testing::EndsWith(".txt"));
  EXPECT_EQ(names[1].size(), std::string("report.txt").size() + 15);  // the stamp
  EXPECT_EQ(ReadAll(*side_->Entry("/" + names[1])), "kept");

  EXPECT_THAT(side_->Entry("/d")->Rename(), HasErrorText("Can't call rename on a directory"));
  EXPECT_TRUE(side_->Entry("/d")->IsDir());
}

TEST_P(EntryConformance, CreateDirMakesTheFolderAndAnswersItsEntry) {
  Result<std::shared_ptr<syncer::Syncer>> made = side_->Entry("/new")->CreateDir();
  ASSERT_THAT(made, IsOk());
  EXPECT_TRUE((*made)->IsDir());
  EXPECT_TRUE(side_->Entry("/new")->IsDir());
}

}  // namespace brinmoor::testing
