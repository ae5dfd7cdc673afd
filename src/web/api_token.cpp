#include "web/api_token.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "platform/unique_fd.h"

namespace brinmoor::web {
namespace {

constexpr std::size_t kMinimumLength = 32;
// 32 random bytes give 43 characters of URL-safe base64.
constexpr std::size_t kRandomBytes = 32;

Status failure(const std::string& path, const std::string& reason) {
  return Status::Error("Cannot keep the API token in " + path + ": " + reason);
}

Status failureFromErrno(const std::string& path) {
  return failure(path, std::strerror(errno));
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

// The file's secret when it holds a valid one; empty otherwise. The mode is narrowed on the way.
Result<std::string> readExisting(const std::string& path) {
  platform::UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!file.valid()) {
    if (errno == ENOENT) return std::string();
    return failureFromErrno(path);
  }
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) return failureFromErrno(path);
  if (!S_ISREG(info.st_mode)) return failure(path, "not a regular file");
  if ((info.st_mode & 077) != 0 && ::fchmod(file.get(), 0600) != 0) return failureFromErrno(path);
  std::string content;
  char buffer[256];
  for (;;) {
    ssize_t n = ::read(file.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failureFromErrno(path);
    if (n == 0) break;
    content.append(buffer, static_cast<std::size_t>(n));
    // A secret is short; a large file is not one.
    if (content.size() > 4096) return std::string();
  }
  std::string_view secret = trimmed(content);
  return IsValidApiToken(secret) ? std::string(secret) : std::string();
}

// Writes a new secret beside `path` and moves it into place, so that no reader ever sees a
// partly written file.
Result<std::string> writeNew(const std::string& path) {
  const std::string secret = newSecret();
  const std::string temporary = path + ".new";
  (void)::unlink(temporary.c_str());
  platform::UniqueFd file(
      ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!file.valid()) return failureFromErrno(path);
  const std::string line = secret + "\n";
  std::size_t written = 0;
  while (written < line.size()) {
    ssize_t n = ::write(file.get(), line.data() + written, line.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      Status error = failureFromErrno(path);
      (void)::unlink(temporary.c_str());
      return error;
    }
    written += static_cast<std::size_t>(n);
  }
  if (::fsync(file.get()) != 0 || ::rename(temporary.c_str(), path.c_str()) != 0) {
    Status error = failureFromErrno(path);
    (void)::unlink(temporary.c_str());
    return error;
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
