// The secret's file: made private on the first start, the same secret on every later one, a
// file that holds no valid secret replaced, a file others could read narrowed.
#include "web/api_token.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <aclapi.h>
#include <windows.h>
#else
#include <sys/stat.h>
#endif

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace brinmoor::web {
namespace {

using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

#ifdef _WIN32
// Who the file's access list lets in, sorted: "user" is the one this process runs as.
std::vector<std::string> accessOf(const std::string& path) {
  // Points into the descriptor, so it is never freed itself and must not be used after LocalFree
  // below.
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const std::wstring wide = std::filesystem::path(path).wstring();
  EXPECT_EQ(GetNamedSecurityInfoW(wide.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                  nullptr, &dacl, nullptr, &descriptor),
            static_cast<DWORD>(ERROR_SUCCESS));
  std::vector<std::string> names;
  HANDLE token = nullptr;
  OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token);
  // Receives the TOKEN_USER and, behind it, the SID its pointer refers to, so the buffer has to
  // live as long as the comparisons in the loop.
  unsigned char user[256];
  DWORD size = sizeof user;
  GetTokenInformation(token, TokenUser, user, size, &size);
  CloseHandle(token);
  unsigned char system[SECURITY_MAX_SID_SIZE];
  size = sizeof system;
  CreateWellKnownSid(WinLocalSystemSid, nullptr, system, &size);
  // A null list means access for everyone. It gives no names here, so expectPrivate fails on it
  // instead of passing.
  for (DWORD i = 0; dacl != nullptr && i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!GetAce(dacl, i, &ace)) continue;
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    // The SID is stored in place, starting at this member and running past the end of the
    // structure, hence the address and not the value.
    PSID sid = &allowed->SidStart;
    if (EqualSid(sid, reinterpret_cast<TOKEN_USER*>(user)->User.Sid)) {
      names.push_back("user");
    } else if (EqualSid(sid, system)) {
      names.push_back("system");
    } else {
      names.push_back("someone else");
    }
  }
  LocalFree(descriptor);
  std::sort(names.begin(), names.end());
  return names;
}

// Compares the whole list, so a missing, repeated or additional entry fails as much as a foreign
// one.
void expectPrivate(const std::string& path) {
  EXPECT_EQ(accessOf(path), (std::vector<std::string>{"system", "user"})) << path;
}

// A file written by the tests inherits the folder's list, which names more than the user.
void openToOthers(const std::string&) {}
#else
void expectPrivate(const std::string& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  // The mask drops the file type bits that st_mode also carries; what is left must be read and
  // write for the owner alone.
  EXPECT_EQ(info.st_mode & 0777, 0600u) << path;
}

void openToOthers(const std::string& path) {
  // Adds read access for group and others, which the load is then expected to take away.
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
}
#endif

TEST(ApiToken, MadeOnceKeptAfterwards) {
  TempDir dir;

  const std::string path = dir.Join("api-token");
  Result<std::string> first = LoadOrCreateApiToken(path);
  ASSERT_TRUE(first.ok()) << first.status().text();
  EXPECT_TRUE(IsValidApiToken(*first)) << *first;
  expectPrivate(path);
  // The second call finds the file the first one left and must return its secret, not make a new
  // one.
  Result<std::string> again = LoadOrCreateApiToken(path);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, *first);

  TempDir other;
  Result<std::string> elsewhere = LoadOrCreateApiToken(other.Join("api-token"));
  ASSERT_TRUE(elsewhere.ok());
  EXPECT_NE(*elsewhere, *first) << "each installation has a secret of its own";
}

TEST(ApiToken, FilesThatHoldNoSecretAreReplacedAndWideModesNarrowed) {
  // Long enough and made of allowed characters, so each refused row below differs from it in a way
  // that matters.
  const std::string valid(40, 'k');
  struct Row {
    const char* name;
    std::string content;
    // Whether the stored secret must survive the load; if false, a new one has to take its place.
    bool kept;
  };
  // The last two refused rows are 40 and 41 characters long, so their length cannot be the reason:
  // only the plus sign or the blank is. The first row shows that a trailing line feed does not
  // spoil a secret.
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
    // Widened before the load, so that a private file afterwards is the work of the load and not
    // of how the test wrote it.
    openToOthers(path);
    Result<std::string> secret = LoadOrCreateApiToken(path);
    ASSERT_TRUE(secret.ok()) << secret.status().text();
    // Tests both directions: a kept row must return the stored secret, and every other row must
    // not.
    EXPECT_EQ(*secret == valid, row.kept) << *secret;
    EXPECT_TRUE(IsValidApiToken(*secret));
#ifndef _WIN32
    expectPrivate(path);
#else
    // On Windows a kept file stays as the folder made it; a new one is private.
    if (!row.kept) expectPrivate(path);
#endif
    // Only the beginning is compared because a kept file may still end in its line feed: 41 bytes
    // in the file against a secret of 40.
    EXPECT_EQ(ReadFile(path).substr(0, secret->size()), *secret) << "the file holds what is used";
  }
}

TEST(ApiToken, AFolderWhereTheFileShouldBeIsAnError) {
  TempDir dir;
  const std::string path = dir.Join("api-token");
  // A folder cannot be read or replaced as a file, so the load has to report it instead of
  // returning a secret it could not store.
  ASSERT_TRUE(std::filesystem::create_directory(path));
  Result<std::string> secret = LoadOrCreateApiToken(path);
  ASSERT_FALSE(secret.ok());
  EXPECT_EQ(secret.status().text(),
            "Cannot keep the API token in " + path + ": not a regular file");
}

TEST(ApiToken, SecretsCompareWhole) {
  const std::string secret(43, 'a');
  EXPECT_TRUE(SameSecret(secret, secret));
  // One character short, then one too many: a matching beginning or end is not enough.
  EXPECT_FALSE(SameSecret(secret.substr(1), secret));
  EXPECT_FALSE(SameSecret(secret + "a", secret));
  // Same length and different only in the last character, which a comparison that stopped early
  // would miss.
  EXPECT_FALSE(SameSecret(std::string(42, 'a') + "b", secret));
  // Two empty strings are equal but still refused, so a secret that was never set matches no
  // request.
  EXPECT_FALSE(SameSecret("", ""));
}

}  // namespace
}  // namespace brinmoor::web
