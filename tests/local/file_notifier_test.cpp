/*
 * Drives a file notifier with real changes in temporary folders and checks the notices it hands
 * out. Each test of the stream puts a Reader on the notifier; its thread takes notices and copies
 * them into a list behind a mutex, while the test thread changes files and polls that list until
 * an expected notice is there. A folder is watched before its files are changed, so that the
 * changes are reported. The notifier has to outlive its Reader, whose destructor closes it to end
 * the thread.
 */
#include "platform/file_notifier.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#ifdef _WIN32
#include <windows.h>
#endif

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/os_error.h"
#include "support/eventually.h"
#include "support/status_matchers.h"
#include "support/temp_dir.h"
#include "support/under_wine.h"

namespace brinmoor::platform {
namespace {

namespace fs = std::filesystem;
using testing::Eventually;
using testing::HasErrorText;
using ::testing::HasSubstr;
using testing::IsOk;
using testing::StatusIs;
using testing::TempDir;
using testing::WriteFile;

// The parts of a notice that can be compared; the fence function is left out. The defaulted
// equality covers all three fields, so a right path with a wrong kind does not match.
struct Seen {
  FileNotice::Type type;
  std::string path;
  FileEventKind kind;
  bool operator==(const Seen&) const = default;
};

// Reads a notifier on a thread of its own and keeps what it hands out.
class Reader {
 public:
  explicit Reader(FileNotifier& notifier) : notifier_(notifier), thread_([this] { run(); }) {}
  // Closing comes before joining: it makes Next() hand out kClosed, the one notice that ends
  // run(). Without it the join could wait forever. The result is dropped because a test may have
  // closed the notifier already.
  ~Reader() {
    (void)notifier_.Close();
    thread_.join();
  }

  // Waits until `done` holds for what has been seen so far.
  ::testing::AssertionResult WaitFor(const std::function<bool(const std::vector<Seen>&)>& done) {
    return Eventually([&]() -> ::testing::AssertionResult {
      const std::vector<Seen> now = seen();
      if (done(now)) return ::testing::AssertionSuccess();
      return ::testing::AssertionFailure() << now.size() << " notices seen";
    });
  }

  std::vector<Seen> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  // A notice is recorded before the type is checked for kClosed, so the closing notice is itself
  // the last entry of the list.
  void run() {
    for (;;) {
      FileNotice notice = notifier_.Next();
      // The fence function runs before the lock is taken and before its notice is recorded. A test
      // that sees kFence in the list therefore knows the function has returned.
      if (notice.type == FileNotice::Type::kFence) notice.fence();
      std::lock_guard lock(mu_);
      seen_.push_back({notice.type, notice.path, notice.kind});
      if (notice.type == FileNotice::Type::kClosed) return;
    }
  }

  FileNotifier& notifier_;
  std::mutex mu_;
  std::vector<Seen> seen_;  // Guarded by mu_.
  // Declared last because members are set up in this order: the thread starts running at once and
  // uses the three members above.
  std::thread thread_;
};

bool contains(const std::vector<Seen>& seen, const Seen& want) {
  return std::find(seen.begin(), seen.end(), want) != seen.end();
}

Seen event(const std::string& path, FileEventKind kind) {
  return {FileNotice::Type::kEvent, path, kind};
}

#ifdef _WIN32
// Windows reports a change of attributes as a modification.
constexpr FileEventKind kAttributesSeenAs = FileEventKind::kWritten;

void changeAttributes(const std::string& path) {
  ASSERT_TRUE(SetFileAttributesW(fs::path(path).c_str(), FILE_ATTRIBUTE_READONLY));
  // Read-only has to come off again, since Windows refuses to delete a read-only file and the test
  // removes it later.
  ASSERT_TRUE(SetFileAttributesW(fs::path(path).c_str(), FILE_ATTRIBUTE_NORMAL));
}
#else
constexpr FileEventKind kAttributesSeenAs = FileEventKind::kAttributes;

void changeAttributes(const std::string& path) {
  ASSERT_EQ(chmod(path.c_str(), 0600), 0);
}
#endif

// ASSERT macros work only in functions that return void, so a failure is noted with EXPECT and
// gives null.
std::unique_ptr<FileNotifier> newNotifier() {
  Result<std::unique_ptr<FileNotifier>> made = NewFileNotifier();
  EXPECT_THAT(made, IsOk());
  return made.ok() ? std::move(*made) : nullptr;
}

TEST(FileNotifier, ReportsEachKindWithTheFullPath) {
  TempDir dir;
  std::string root = dir.path().string();
  fs::create_directory(dir.Join("sub"));
  auto notifier = newNotifier();
  ASSERT_THAT(notifier->Watch(root), IsOk());
  Reader reader(*notifier);

  WriteFile(dir.Join("a.txt"), "a");
  changeAttributes(dir.Join("a.txt"));
  fs::rename(dir.Join("a.txt"), dir.Join("b.txt"));
  fs::remove(dir.Join("b.txt"));
  WriteFile(dir.Join("sub/deeper.txt"), "not watched");
  // Serves as an end mark: once its creation is seen, the notices of the earlier changes in the
  // same folder are expected to be in the list.
  WriteFile(dir.Join("last.txt"), "");

  ASSERT_TRUE(reader.WaitFor([&](const auto& seen) {
    return contains(seen, event(dir.Join("last.txt"), FileEventKind::kCreated));
  }));
  std::vector<Seen> seen = reader.seen();
  // One rename gives two notices: kRenamed under the old name a.txt and kCreated under the new
  // name b.txt.
  for (const Seen& want : {event(dir.Join("a.txt"), FileEventKind::kCreated),
                           event(dir.Join("a.txt"), FileEventKind::kWritten),
                           event(dir.Join("a.txt"), kAttributesSeenAs),
                           event(dir.Join("a.txt"), FileEventKind::kRenamed),
                           event(dir.Join("b.txt"), FileEventKind::kCreated),
                           event(dir.Join("b.txt"), FileEventKind::kRemoved)}) {
    SCOPED_TRACE(want.path + " " + std::to_string(int(want.kind)));
    EXPECT_TRUE(contains(seen, want));
  }
  // A watch covers the direct entries of its folder only. A notice about "sub" itself would pass
  // here, one about the file inside it would not.
  for (const Seen& s : seen) EXPECT_THAT(s.path, ::testing::Not(HasSubstr("deeper")));
}

TEST(FileNotifier, RemovalOfAWatchedFolderEndsItsWatch) {
  if (testing::UnderWine()) GTEST_SKIP() << testing::kWineKeepsRemovedFolders;
  TempDir dir;
  std::string sub = dir.Join("sub");
  fs::create_directory(sub);
  auto notifier = newNotifier();
  ASSERT_THAT(notifier->Watch(dir.path().string()), IsOk());
  ASSERT_THAT(notifier->Watch(sub), IsOk());
  Reader reader(*notifier);

  fs::remove(sub);
  // Both watches report the same path and kind, so the two entries are equal and have to be
  // counted; contains() would be content with one.
  ASSERT_TRUE(reader.WaitFor([&](const auto& seen) {
    return std::count(seen.begin(), seen.end(), event(sub, FileEventKind::kRemoved)) == 2;
  })) << "one removal from the parent's watch, one from the folder's own";
  // The kernel has ended the folder's watch, so stopping it is refused.
  EXPECT_FALSE(notifier->Unwatch(sub).ok());
  EXPECT_THAT(notifier->Unwatch(sub), StatusIs(kNotWatched));
  // The parent's watch is separate from the one that ended and can still be stopped.
  EXPECT_THAT(notifier->Unwatch(dir.path().string()), IsOk());
}

TEST(FileNotifier, FencePassesAfterTheEventsOfEarlierChanges) {
  TempDir dir;
  auto notifier = newNotifier();
  ASSERT_THAT(notifier->Watch(dir.path().string()), IsOk());
  Reader reader(*notifier);

  for (int i = 0; i < 50; ++i) WriteFile(dir.Join("f" + std::to_string(i)), "x");
  ASSERT_TRUE(notifier->Fence([] {}));
  // The fence must be the last entry, not merely present: a file event handed out after it would
  // keep this wait from succeeding.
  ASSERT_TRUE(reader.WaitFor([](const auto& seen) {
    return !seen.empty() && seen.back().type == FileNotice::Type::kFence;
  }));
  std::vector<Seen> seen = reader.seen();
  for (int i = 0; i < 50; ++i) {
    EXPECT_TRUE(contains(seen, event(dir.Join("f" + std::to_string(i)), FileEventKind::kCreated)))
        << i;
  }
}

TEST(FileNotifier, CloseEndsTheStreamAndRefusesWatches) {
  TempDir dir;
  auto notifier = newNotifier();
  {
    Reader reader(*notifier);
    ASSERT_THAT(notifier->Close(), IsOk());
    ASSERT_TRUE(reader.WaitFor([](const auto& seen) {
      return !seen.empty() && seen.back().type == FileNotice::Type::kClosed;
    }));
  }
  EXPECT_THAT(notifier->Watch(dir.path().string()), StatusIs(kNotifierClosed));
  EXPECT_FALSE(notifier->Fence([] {}));
}

TEST(FileNotifier, WatchErrorsNameTheProblem) {
  TempDir dir;
  auto notifier = newNotifier();
  EXPECT_THAT(notifier->Watch(dir.Join("missing")), StatusIs(kNotExist));
  WriteFile(dir.Join("file"), "");
  // A plain file is refused with the same kind as a missing path: only a folder can be watched.
  EXPECT_THAT(notifier->Watch(dir.Join("file")), StatusIs(kNotExist));

#ifdef _WIN32
  Status limit = WatchErrorStatus("C:\\u\\photos", ERROR_NOT_ENOUGH_QUOTA);
  EXPECT_THAT(limit, StatusIs(kWatchLimit));
  EXPECT_THAT(limit.text(), HasSubstr("C:\\u\\photos"));
  EXPECT_THAT(limit.text(), HasSubstr("close other programs"));
  Status refused = WatchErrorStatus("C:\\u\\photos", ERROR_ACCESS_DENIED);
  EXPECT_THAT(refused, StatusIs(kOsError));
  EXPECT_THAT(refused.text(), ::testing::StartsWith("watch C:\\u\\photos: "));
#else
  // The error code is passed in directly, so the machine's real watch limit need not be used up.
  // ENOSPC gets a kind of its own and advice on raising the limit, while EACCES below keeps the
  // system's own text.
  Status limit = WatchErrorStatus("/home/u/photos", ENOSPC);
  EXPECT_THAT(limit, StatusIs(kWatchLimit));
  EXPECT_THAT(limit.text(), HasSubstr("/home/u/photos"));
  EXPECT_THAT(limit.text(), HasSubstr("fs.inotify.max_user_watches"));
  EXPECT_THAT(limit.text(), HasSubstr("sysctl"));
  EXPECT_THAT(WatchErrorStatus("/home/u/photos", EACCES),
              HasErrorText("inotify_add_watch /home/u/photos: Permission denied"));
#endif
}

}  // namespace
}  // namespace brinmoor::platform
