#include "platform/file_lock.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/os_error.h"
#include "support/status_matchers.h"
#include "support/temp_dir.h"

namespace brinmoor::platform {
namespace {

using testing::IsOk;
using testing::ReadFile;
using testing::StatusIs;
using testing::TempDir;
using testing::WriteFile;

// Whether a fresh open of `path` can take the lock now (it is released again at once).
bool lockable(const std::string& path) {
  Result<LockableFile> other = LockableFile::Open(path, "open");
  if (!other.ok()) return false;
  Result<bool> taken = other->TryLock("lock");
  return taken.ok() && *taken;
}

// The lock goes with its object: moved, it stays held; replaced or dropped, it is free.
TEST(LockableFile, TheLockLastsAsLongAsItsOwner) {
  TempDir dir;
  std::string path = dir.Join("held");
  WriteFile(path, "content");
  Result<LockableFile> first = LockableFile::Open(path, "open");
  ASSERT_THAT(first, IsOk());
  Result<bool> taken = first->TryLock("lock");
  ASSERT_THAT(taken, IsOk());
  EXPECT_TRUE(*taken);
  EXPECT_FALSE(lockable(path)) << "a second open in the same process is kept out too";

  LockableFile moved = std::move(*first);
  EXPECT_FALSE(lockable(path));
  LockableFile holder;
  holder = std::move(moved);
  EXPECT_FALSE(lockable(path));
  holder = LockableFile();
  EXPECT_TRUE(lockable(path));
  EXPECT_EQ(ReadFile(path), "content") << "opening and locking leave the content alone";

  EXPECT_THAT(LockableFile::Open(dir.Join("gone/held"), "open"), StatusIs(kNotExist));
}

}  // namespace
}  // namespace brinmoor::platform
