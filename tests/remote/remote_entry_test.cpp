// What is particular to the remote entry: its requests, texts and identifiers, and the ignore
// set around the operations that change the server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "brinmoorclient/error.h"
#include "remote/ignore_set.h"
#include "remote_fixture.h"
#include "support/status_matchers.h"
#include "syncer/profile.h"

namespace brinmoor::remote {
namespace {

using ::brinmoor::testing::HasErrorText;
using ::brinmoor::testing::IsOk;
using DevServer = ::brinmoor::testing::DevServerProcess;

using RemoteEntryTest = RemoteTest;

// Both spellings must end in one identifier, otherwise the same server file would be known under
// two.
TEST_F(RemoteEntryTest, BackslashesAddressTheSamePathAsSlashes) {
  PutFile("/a.txt", "a", At(0));
  std::string backslashed = Path("/a.txt");
  std::replace(backslashed.begin(), backslashed.end(), '/', '\\');
  Result<std::shared_ptr<File>> entry = File::New(client_, backslashed);
  ASSERT_THAT(entry, IsOk());
  EXPECT_TRUE((*entry)->Exists());
  EXPECT_EQ((*entry)->URL(), Path("/a.txt"));
  EXPECT_EQ((*entry)->ID(), Id("/a.txt"));
}

// Each name breaks under a different wrong treatment: form decoding would turn the plus into a
// space, the percent sign in 50%.txt starts no valid escape, and ? or # would end the path if sent
// unescaped.
TEST_F(RemoteEntryTest, IdentifiersDecodePercentEscapesOnlyAndAgreeWithTheListing) {
  PutDir("/d");
  for (const char* name : {"a+b c.txt", "50%.txt", "what?#.txt"}) {
    SCOPED_TRACE(name);
    PutFile(std::string("/d/") + name, "x", At(0));
    std::shared_ptr<File> entry = Entry(std::string("/d/") + name);
    ASSERT_TRUE(entry);
    EXPECT_TRUE(entry->Exists());
    EXPECT_EQ(entry->ID(), Id(std::string("/d/") + name));
  }
  // The second way to an entry is its folder's listing; the identifiers it gives must equal those
  // of entries made from a path.
  Result<std::vector<std::shared_ptr<File>>> children = Entry("/d")->Children();
  ASSERT_THAT(children, IsOk());
  std::vector<std::string> ids;
  for (const auto& child : *children) ids.push_back(child->ID());
  EXPECT_THAT(ids, ::testing::UnorderedElementsAre(Id("/d/a+b c.txt"), Id("/d/50%.txt"),
                                                   Id("/d/what?#.txt")));
}

// A write over an existing file is a delete followed by an upload. A new name must send no delete,
// and a delete that fails must stop the upload, so that the old content survives.
TEST_F(RemoteEntryTest, WriteDeletesTheOldFileFirstOnlyWhenItExists) {
  PutFile("/old.txt", "old", At(0));
  // A DELETE would meet this fault; a write that needs none is not held up by it.
  ASSERT_TRUE(Server().InjectFault("DELETE", Path(), 5, DevServer::FaultAction::kStatus, 500));
  EXPECT_THAT(Entry("/new.txt")->Write(std::make_unique<TextReader>("new"), 3, At(5)), IsOk());

  Status replaced = Entry("/old.txt")->Write(std::make_unique<TextReader>("newer"), 5, At(6));
  EXPECT_TRUE(replaced.Is(brinmoorclient::kBMError)) << replaced.text();
  EXPECT_EQ(testing::ReadFile(Disk("/old.txt")), "old")
      << "nothing is uploaded after a failed delete";
  ASSERT_TRUE(Server().ClearFaults());
  EXPECT_EQ(testing::ReadFile(Disk("/new.txt")), "new");
}

// The entry found nothing when it was made, so its write has no old file to delete and goes to the
// upload, where the server has to refuse.
TEST_F(RemoteEntryTest, AWriteIntoANameFreeWhenTheEntryWasMadeNeverReplacesWhatTookItSince) {
  // A name taken between the engine's look just before the write and the upload itself: the
  // server refuses the upload, so the newcomer is never replaced.
  struct Case {
    const char* name;
    bool folder;
  };
  for (const Case& c : {Case{"a file took the name", false}, Case{"a folder took it", true}}) {
    SCOPED_TRACE(c.name);
    const std::string relative = std::string("/taken-") + (c.folder ? "dir" : "file");
    // Made before the name is taken; in the other order the entry would know the newcomer and
    // replace it as its own old file.
    std::shared_ptr<File> entry = Entry(relative);
    ASSERT_FALSE(entry->Exists());
    if (c.folder) {
      PutDir(relative);
    } else {
      PutFile(relative, "theirs", At(3));
    }
    EXPECT_FALSE(entry->Write(std::make_unique<TextReader>("mine"), 4, At(5)).ok());
    if (c.folder) {
      EXPECT_TRUE(std::filesystem::is_directory(Disk(relative)));
    } else {
      EXPECT_EQ(testing::ReadFile(Disk(relative)), "theirs");
    }
  }
}

// Unlike a delete that the server refuses, one that finds nothing left to remove has reached its
// goal, so the upload goes ahead. The entry still takes the file to exist.
TEST_F(RemoteEntryTest, WriteWhoseOldFileVanishedStillUploads) {
  PutFile("/a.txt", "old", At(0));
  std::shared_ptr<File> entry = Entry("/a.txt");
  std::filesystem::remove(Disk("/a.txt"));
  EXPECT_THAT(entry->Write(std::make_unique<TextReader>("new"), 3, At(5)), IsOk());
  EXPECT_EQ(testing::ReadFile(Disk("/a.txt")), "new");
}

// Size, times and state are read from the same entry after Write, not from a fresh one, so Write
// itself has to bring them up to date.
TEST_F(RemoteEntryTest, AfterAWriteTheEntrySaysTheNewSizeAndTime) {
  // A later decision (a conflict check, the re-check before the next change) reads the entry
  // the write left behind; an old time beside a new size would make it a file that never was.
  struct Case {
    const char* name;
    bool existed;
  };
  for (const Case& c : {Case{"new file", false}, Case{"replaced file", true}}) {
    SCOPED_TRACE(c.name);
    const std::string relative = std::string("/") + (c.existed ? "old" : "new") + ".txt";
    if (c.existed) PutFile(relative, "old", At(0));
    std::shared_ptr<File> entry = Entry(relative);
    ASSERT_THAT(entry->Write(std::make_unique<TextReader>("written now"), 11, At(42)), IsOk());
    EXPECT_TRUE(entry->Exists());
    EXPECT_EQ(entry->Size(), 11);
    EXPECT_EQ(entry->Modified(), At(42));
    EXPECT_EQ(entry->ModifiedTime(), At(42));
    Result<syncer::EntryState> now = entry->Current();
    ASSERT_THAT(now, IsOk());
    // If the two states differed, a later check could take the program's own upload for a change
    // made by someone else.
    EXPECT_EQ(*now, entry->Seen());
  }
}

// The ignore set is looked at from inside the reader, because its reads happen while Write is
// under way. Afterwards the identifier must be gone and the reader closed exactly once, whether or
// not the upload succeeded.
TEST_F(RemoteEntryTest, WriteClosesTheReaderAndHoldsTheIdentifierInTheIgnoreSetMeanwhile) {
  struct Case {
    const char* name;
    bool uploadFails;
  };
  for (const Case& c : {Case{"succeeds", false}, Case{"fails", true}}) {
    SCOPED_TRACE(c.name);
    const std::string relative = std::string("/") + c.name + ".txt";
    if (c.uploadFails) {
      ASSERT_TRUE(Server().InjectFault("POST", Path(), 1, DevServer::FaultAction::kStatus, 500));
    }
    std::shared_ptr<File> entry = Entry(relative);
    const std::string id = entry->ID();
    int reads = 0;
    int readsNotIgnored = 0;
    // Shared with the reader, which is handed over to Write; the count must outlive it.
    auto closes = std::make_shared<int>(0);
    auto reader = std::make_unique<TextReader>("content", closes, [&] {
      ++reads;
      if (!ignore().has(id)) ++readsNotIgnored;
    });
    Status written = entry->Write(std::move(reader), 7, At(1));
    EXPECT_EQ(written.ok(), !c.uploadFails) << written.text();
    // A refused upload may be answered before any content is read, so only success has to show
    // reads.
    if (!c.uploadFails) {
      EXPECT_GT(reads, 0);
    }
    EXPECT_EQ(readsNotIgnored, 0);
    EXPECT_FALSE(ignore().has(id));
    EXPECT_EQ(*closes, 1);
  }
}

// An existing folder is no error: the caller gets an entry for it, as after a real creation.
TEST_F(RemoteEntryTest, CreateDirOnAnExistingFolderAnswersThatFolder) {
  PutDir("/d");
  Result<std::shared_ptr<syncer::Syncer>> made = Entry("/d")->CreateDir();
  ASSERT_THAT(made, IsOk());
  EXPECT_TRUE((*made)->IsDir());
  EXPECT_EQ((*made)->ID(), Id("/d"));
}

// The stamp goes before the last dot: archive.tar.gz keeps .tar in front of it, .profile has it at
// the very start, and a name without a dot gets it at the end.
TEST_F(RemoteEntryTest, RenamePutsTheStampBeforeTheExtension) {
  // The stamp's own format is the time texts' business; here only where it goes.
  struct Case {
    const char* name;
    const char* pattern;
  };
  const std::string stamp = "[A-Z][a-z]{2} [ 0-9][0-9] [0-9]{2}:[0-9]{2}:[0-9]{2}";
  // The parentheses only group in the regular expression and are not part of the name: report.txt
  // becomes something like reportMar 15 14:03:22.txt.
  const Case cases[] = {
      {"report.txt", "report(STAMP)\\.txt"},
      {"notes", "notes(STAMP)"},
      {".profile", "(STAMP)\\.profile"},
      {"archive.tar.gz", "archive\\.tar(STAMP)\\.gz"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has its own folder, so the listing below must hold the renamed file alone; a
    // second name would mean the old one was left.
    PutDir("/" + std::string(c.name) + "-dir");
    const std::string relative = "/" + std::string(c.name) + "-dir/" + c.name;
    PutFile(relative, "kept", At(0));
    ASSERT_THAT(Entry(relative)->Rename(), IsOk());
    std::vector<std::string> names;
    for (const auto& item : std::filesystem::directory_iterator(Disk(relative).parent_path())) {
      names.push_back(item.path().filename().string());
    }
    ASSERT_EQ(names.size(), 1u);
    std::string pattern = c.pattern;
    pattern.replace(pattern.find("STAMP"), 5, stamp);
    EXPECT_TRUE(std::regex_match(names[0], std::regex(pattern))) << names[0];
  }
}

// A missing entry, a folder and a file each get calls that don't suit them and must answer with an
// error text. The delete at the end is the exception: what is already gone counts as deleted.
TEST_F(RemoteEntryTest, ErrorTexts) {
  PutFile("/file.txt", "f", At(0));
  PutDir("/d");
  std::shared_ptr<File> missing = Entry("/missing.txt");
  std::shared_ptr<File> folder = Entry("/d");
  std::shared_ptr<File> file = Entry("/file.txt");
  auto profile = std::make_shared<syncer::Profile>();
  char buffer[8];

  EXPECT_THAT(
      missing->Read(buffer, sizeof buffer),
      HasErrorText("Can't read file " + Id("/missing.txt") + " , because it doesn't exist."));
  EXPECT_THAT(missing->Close(), HasErrorText("Can't close file " + Id("/missing.txt") +
                                             " , because it doesn't exist."));
  EXPECT_THAT(missing->Rename(), HasErrorText("Can't Rename / Move a file which doesn't exist!"));
  EXPECT_THAT(folder->Rename(), HasErrorText("Can't call rename on a directory"));
  auto closes = std::make_shared<int>(0);
  EXPECT_THAT(folder->Write(std::make_unique<TextReader>("x", closes), 1, At(0)),
              HasErrorText("Can't write a directory with this method"));
  // The reader is closed even though the write is refused, since the caller has handed it over and
  // can't close it.
  EXPECT_EQ(*closes, 1);
  EXPECT_THAT(File::New(nullptr, Path("/file.txt")),
              HasErrorText("Can't retrieve a file with a nil client"));
  EXPECT_THAT(file->StartMonitor(profile), HasErrorText("Can't start monitoring a non-directory"));
  EXPECT_THAT(missing->StartMonitor(profile),
              HasErrorText("Can't start monitoring a non-directory"));
  EXPECT_THAT(missing->Delete(), IsOk());
}

}  // namespace
}  // namespace brinmoor::remote
