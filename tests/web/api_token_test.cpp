// The secret's file: made private on the first start, the same secret on every later one, a
// file that holds no valid secret replaced, a file others could read narrowed.
#include "web/api_token.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "support/temp_dir.h"

namespace brinmoor::web {
namespace {

using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

unsigned modeOf(const std::string& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 0777;
}

TEST(ApiToken, MadeOnceKeptAfterwards) {
  TempDir dir;
  const std::string path = dir.Join("api-token");
  Result<std::string> first = LoadOrCreateApiToken(path);
  ASSERT_TRUE(first.ok()) << first.status().text();
  EXPECT_TRUE(IsValidApiToken(*first)) << *first;
  EXPECT_EQ(modeOf(path), 0600u);
  Result<std::string> again = LoadOrCreateApiToken(path);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, *first);

  TempDir other;
  Result<std::string> elsewhere = LoadOrCreateApiToken(other.Join("api-token"));
  ASSERT_TRUE(elsewhere.ok());
  EXPECT_NE(*elsewhere, *first) << "each installation has a secret of its own";
}

TEST(ApiToken, FilesThatHoldNoSecretAreReplacedAndWideModesNarrowed) {
  const std::string valid(40, 'k');
  struct Row {
    const char* name;
    std::string content;
    bool kept;
  };
  const Row rows[] = {
      {"a valid secret with a line feed", valid + "\n", true},
      {"an empty file", "", false},
      {"too short", std::string(31, 'k'), false},
      {"a character outside the URL-safe set", std::string(39, 'k') + "+", false},
      {"a blank inside", std::string(20, 'k') + " " + std::string(20, 'k'), false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    const std::string path = dir.Join("api-token");
    WriteFile(path, row.content);
    ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
    Result<std::string> secret = LoadOrCreateApiToken(path);
    ASSERT_TRUE(secret.ok()) << secret.status().text();
    EXPECT_EQ(*secret == valid, row.kept) << *secret;
    EXPECT_TRUE(IsValidApiToken(*secret));
    EXPECT_EQ(modeOf(path), 0600u);
    EXPECT_EQ(ReadFile(path).substr(0, secret->size()), *secret) << "the file holds what is used";
  }
}

TEST(ApiToken, AFolderWhereTheFileShouldBeIsAnError) {
  TempDir dir;
  const std::string path = dir.Join("api-token");
  ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
  Result<std::string> secret = LoadOrCreateApiToken(path);
  ASSERT_FALSE(secret.ok());
  EXPECT_EQ(secret.status().text(),
            "Cannot keep the API token in " + path + ": not a regular file");
}

TEST(ApiToken, SecretsCompareWhole) {
  const std::string secret(43, 'a');
  EXPECT_TRUE(SameSecret(secret, secret));
  EXPECT_FALSE(SameSecret(secret.substr(1), secret));
  EXPECT_FALSE(SameSecret(secret + "a", secret));
  EXPECT_FALSE(SameSecret(std::string(42, 'a') + "b", secret));
  EXPECT_FALSE(SameSecret("", ""));
}

}  // namespace
}  // namespace brinmoor::web
