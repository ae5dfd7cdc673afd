#include "web/api_token.h"

#include <sodium.h>

#include <array>
#include <cstring>
#include <optional>

#include "platform/private_files.h"

namespace brinmoor::web {
namespace {

constexpr std::size_t kMinimumLength = 32;
// 32 random bytes give 43 characters of URL-safe base64.
constexpr std::size_t kRandomBytes = 32;

Status failure(const std::string& path, const std::string& reason) {
  return Status::Error("Cannot keep the API token in " + path + ": " + reason);
}

bool urlSafe(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

std::string_view trimmed(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n";
  std::size_t first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

std::string newSecret() {
  std::array<unsigned char, kRandomBytes> bytes{};
  randombytes_buf(bytes.data(), bytes.size());
  std::string text(
      sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_URLSAFE_NO_PADDING), '\0');
  sodium_bin2base64(text.data(), text.size(), bytes.data(), bytes.size(),
                    sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  text.resize(std::strlen(text.c_str()));
  sodium_memzero(bytes.data(), bytes.size());
  return text;
}

// The file's secret when it holds a valid one; empty otherwise. The file is made private on the
// way where the system allows it.
Result<std::string> readExisting(const std::string& path) {
  // A secret is short; a large file is not one.
  Result<std::optional<std::string>> content = platform::ReadPrivateFile(path, 4096);
  if (!content) return failure(path, content.status().text());
  if (!content->has_value()) return std::string();
  std::string_view secret = trimmed(**content);
  return IsValidApiToken(secret) ? std::string(secret) : std::string();
}

// Writes a new secret beside `path` and moves it into place, so that no reader ever sees a
// partly written file.
Result<std::string> writeNew(const std::string& path) {
  const std::string secret = newSecret();
  if (Status written = platform::WritePrivateFile(path, secret + "\n"); !written.ok()) {
    return failure(path, written.text());
  }
  return secret;
}

}  // namespace

bool IsValidApiToken(std::string_view text) {
  if (text.size() < kMinimumLength) return false;
  for (char c : text) {
    if (!urlSafe(c)) return false;
  }
  return true;
}

bool SameSecret(std::string_view offered, std::string_view secret) {
  // Only the length can be learnt from the time taken; the secret's length is no secret.
  if (offered.size() != secret.size() || secret.empty()) return false;
  return sodium_memcmp(offered.data(), secret.data(), secret.size()) == 0;
}

Result<std::string> LoadOrCreateApiToken(const std::string& path) {
  if (sodium_init() < 0) return failure(path, "the random number source cannot be used");
  Result<std::string> existing = readExisting(path);
  if (!existing) return existing.status();
  if (!existing->empty()) return existing;
  return writeNew(path);
}

}  // namespace brinmoor::web
