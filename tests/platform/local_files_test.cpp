/*
 * Checks on real files how a file is replaced through a temporary neighbour, and how one is read
 * while it changes. A replacement goes through BeginReplacing and Write, then either Commit, or
 * Finish, FlushFinished and Place in that order; destroying it before that drops it. The
 * replacement tests compare the folder's whole listing, since a temporary file left behind shows
 * only there. The reading test opens a file, reads a little, alters it and reads on to the end or
 * to an error.
 */
#include "platform/local_files.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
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
using testing::NamesIn;
using testing::ReadFile;
using testing::StatusIs;
using testing::TempDir;
using ::testing::UnorderedElementsAre;
using testing::WriteFile;

// Runs one replacement through to Commit and returns the first error met. On an early return the
// unique_ptr destroys the replacement uncommitted.
Status replace(const std::string& path, const std::string& content,
               const std::function<std::string()>& newName) {
  Result<std::unique_ptr<FileReplacement>> replacement = BeginReplacing(path, newName);
  if (!replacement.ok()) return replacement.status();
  if (Status s = (*replacement)->Write(content.data(), content.size()); !s.ok()) return s;
  return (*replacement)->Commit(base::Now());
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
    // The index stops at the last name: {"taken", "fresh"} gives taken, fresh, fresh and so on,
    // while a single name is offered again on every call, so no try can succeed.
    auto newName = [&] { return row.names[std::min(calls++, row.names.size() - 1)]; };

    Status s = replace(target, "new", newName);
    if (row.names.size() > 1) {
      EXPECT_THAT(s, IsOk());
    } else {
      // The error names the target the caller asked for, not the temporary name that was in the
      // way.
      EXPECT_THAT(s, HasErrorText("open " + target + ": File exists"));
      EXPECT_GT(calls, 1u) << "a taken name is followed by another try";
    }
    EXPECT_EQ(ReadFile(target), row.wantContent);
    EXPECT_EQ(ReadFile(dir.Join("taken")), "someone else's");
    EXPECT_THAT(NamesIn(dir.path()), UnorderedElementsAre("a.txt", "taken"));
  }
}

TEST(LocalFiles, AReplacementDroppedBeforeCommitLeavesNothingBehind) {
  TempDir dir;
  std::string target = dir.Join("a.txt");
  WriteFile(target, "old");
  {
    // No Commit follows; the end of this block destroys the replacement, and that alone has to
    // remove the temporary file.
    Result<std::unique_ptr<FileReplacement>> replacement =
        BeginReplacing(target, [] { return std::string("half"); });
    ASSERT_THAT(replacement, IsOk());
    ASSERT_THAT((*replacement)->Write("new", 3), IsOk());
    EXPECT_THAT(NamesIn(dir.path()), UnorderedElementsAre("a.txt", "half"));
  }
  EXPECT_EQ(ReadFile(target), "old");
  EXPECT_THAT(NamesIn(dir.path()), UnorderedElementsAre("a.txt"));

  // The temporary file lies in the target's own folder, so a missing folder already fails here,
  // before anything is written.
  Result<std::unique_ptr<FileReplacement>> inMissingFolder =
      BeginReplacing(dir.Join("gone/a.txt"), [] { return std::string("t"); });
  EXPECT_THAT(inMissingFolder, StatusIs(kNotExist));
}

// Replacements flushed together: none takes its name before its own Place, each then holds its
// content and time, and one dropped after the flush without being placed leaves its file as it
// was and nothing behind.
TEST(LocalFiles, ReplacementsFlushedTogetherTakeTheirNamesOnlyWhenPlaced) {
  TempDir dir;
  WriteFile(dir.Join("kept.txt"), "old kept");
  WriteFile(dir.Join("replaced.txt"), "old replaced");
  // Whole seconds survive a file system with coarse times, so the equality below can be exact, and
  // five hours back cannot be confused with the moment of writing: 12:00:07.8 becomes 07:00:07.
  const base::Time modified =
      std::chrono::floor<std::chrono::seconds>(base::Now()) - std::chrono::hours(5);
  int names = 0;
  // Each call gives a new name (t0, t1, t2), because the three temporary files lie in one folder
  // at the same time.
  auto newName = [&] { return "t" + std::to_string(names++); };
  std::vector<std::unique_ptr<FileReplacement>> replacements;
  for (const char* name : {"new.txt", "replaced.txt", "kept.txt"}) {
    Result<std::unique_ptr<FileReplacement>> replacement = BeginReplacing(dir.Join(name), newName);
    ASSERT_THAT(replacement, IsOk());
    const std::string content = std::string("new ") + name;
    ASSERT_THAT((*replacement)->Write(content.data(), content.size()), IsOk());
    ASSERT_THAT((*replacement)->Finish(modified), IsOk());
    replacements.push_back(std::move(*replacement));
  }
  ASSERT_THAT(FlushFinished({replacements[0].get(), replacements[1].get(), replacements[2].get()}),
              IsOk());
  EXPECT_EQ(ReadFile(dir.Join("replaced.txt")), "old replaced");
  EXPECT_FALSE(fs::exists(dir.Join("new.txt")));

  EXPECT_THAT(replacements[0]->Place(), IsOk());
  EXPECT_THAT(replacements[1]->Place(), IsOk());
  // Destroys all three: the two placed ones must leave their new files standing, and the third,
  // never placed, must take its temporary file with it.
  replacements.clear();
  EXPECT_EQ(ReadFile(dir.Join("new.txt")), "new new.txt");
  EXPECT_EQ(ReadFile(dir.Join("replaced.txt")), "new replaced.txt");
  EXPECT_EQ(ReadFileMetadata(dir.Join("replaced.txt"))->modified, modified);
  EXPECT_EQ(ReadFile(dir.Join("kept.txt")), "old kept");
  EXPECT_THAT(NamesIn(dir.path()), UnorderedElementsAre("new.txt", "replaced.txt", "kept.txt"));
}

// What a reader gives of a file that changes while it is read: the file as it was opened, or an
// error, never a mix that passes for the opened file.
TEST(LocalFiles, AReaderNeverHandsOutAFileThatChangedWhileItWasRead) {
  using namespace std::chrono_literals;
  // An hour back, so that a change made during the test gives a clearly different time; after the
  // rewrite to the same size, the 10 bytes alone tell nothing.
  const fs::file_time_type past = fs::file_time_type::clock::now() - 1h;
  struct Row {
    const char* name;
    // Done after the first read of three bytes.
    std::function<void(const fs::path& file, const fs::path& folder)> meanwhile;
    bool wantChanged;
    const char* wantContent;  // what was handed out when nothing changed
  } rows[] = {
      {"left alone", [](const fs::path&, const fs::path&) {}, false, "0123456789"},
      {"grown",
       [](const fs::path& file, const fs::path&) { std::ofstream(file, std::ios::app) << "more"; },
       true, ""},
      {"cut short", [](const fs::path& file, const fs::path&) { fs::resize_file(file, 5); }, true,
       ""},
      {"rewritten to the same size",
       [](const fs::path& file, const fs::path&) {
         // Opening for both input and output does not truncate. Bytes 6 to 9 are overwritten,
         // giving 012345XXXX, and f is flushed when the lambda ends, before the next read.
         std::fstream f(file, std::ios::in | std::ios::out);
         f.seekp(6);
         f << "XXXX";
       },
       true, ""},
#ifndef _WIN32
      // Windows refuses to rename over a file that is open.
      {"replaced by another file under its name",
       [](const fs::path& file, const fs::path& folder) {
         WriteFile(folder / "other", "another one entirely");
         // Only the name moves to the new file; the open one still refers to the old content,
         // which therefore counts as unchanged.
         fs::rename(folder / "other", file);
       },
       false, "0123456789"},
#endif
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    const fs::path file = dir.path() / "f.txt";
    WriteFile(file, "0123456789");
    fs::last_write_time(file, past);

    Result<std::unique_ptr<OpenedFile>> opened = OpenFileWithMetadata(file.string());
    ASSERT_THAT(opened, IsOk());
    EXPECT_EQ((*opened)->Opened().size, 10);
    EXPECT_FALSE((*opened)->Opened().isDir);
    EXPECT_EQ((*opened)->Opened().modified, ReadFileMetadata(file.string())->modified);

    std::string content;
    // Three bytes at a time leave at least seven of the ten unread when the change comes.
    char buffer[3];
    Result<std::size_t> got = (*opened)->Read(buffer, sizeof buffer);
    ASSERT_THAT(got, IsOk());
    content.append(buffer, *got);
    row.meanwhile(file, dir.path());
    Status failed;
    for (;;) {
      got = (*opened)->Read(buffer, sizeof buffer);
      if (!got.ok()) {
        failed = got.status();
        break;
      }
      if (*got == 0) break;
      content.append(buffer, *got);
    }
    EXPECT_THAT((*opened)->Close(), IsOk());
    if (row.wantChanged) {
      EXPECT_THAT(failed, StatusIs(kChangedWhileRead));
      EXPECT_THAT(failed,
                  HasErrorText("read " + file.string() + ": the file changed while it was read"));
      EXPECT_LT(content.size(), 10u) << "the last bytes are never handed out";
    } else {
      EXPECT_THAT(failed, IsOk());
      EXPECT_EQ(content, row.wantContent);
    }
  }
}

}  // namespace
}  // namespace brinmoor::platform
