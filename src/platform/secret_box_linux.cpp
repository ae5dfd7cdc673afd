/*
 * Seals and opens secrets with one random key that is read from a file when the box is opened.
 * Open reads the key and, only if the file is missing, makes one, links it into place and reads it
 * back. Protect puts a fresh nonce in front of the sealed bytes, and Unprotect takes it from
 * there. The key is wiped from memory when the box is destroyed.
 */
#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "platform/os_error.h"
#include "platform/secret_box.h"
#include "platform/unique_fd.h"

namespace brinmoor::platform {
namespace {

constexpr std::size_t kKeyBytes = crypto_secretbox_KEYBYTES;

Status unreadable() {
  return Status::Error(kSecretUnreadable,
                       "A stored password or token cannot be read with this user's key");
}

// Repeats until everything is written, since write may take only part of the bytes or be
// interrupted by a signal.
Status writeAll(int fd, const std::string& bytes, const std::string& path) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return ErrnoStatus("write", path, errno);
    done += static_cast<std::size_t>(n);
  }
  return Status();
}

// The key in `path`; kNotExist when there is no file.
Result<std::string> readKey(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return ErrnoStatus("open", path, errno);
  // One byte more than a key, so that a file that is too long shows: with a 32-byte key, a longer
  // file gives 33 bytes and is refused just like a short one.
  std::string key(kKeyBytes + 1, '\0');
  std::size_t got = 0;
  while (got < key.size()) {
    ssize_t n = ::read(fd.get(), key.data() + got, key.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return ErrnoStatus("read", path, errno);
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got != kKeyBytes) {
    sodium_memzero(key.data(), key.size());
    return Status::Error("The key file " + path + " does not hold a key");
  }
  key.resize(kKeyBytes);
  return key;
}

// Writes a new key beside `path` and links it into place only once it is complete, so that a
// crash never leaves a short key behind and a key another process placed first is kept.
Result<std::string> makeKey(const std::string& path) {
  std::string key(kKeyBytes, '\0');
  randombytes_buf(key.data(), key.size());
  // mkostemp replaces the X characters in place, so it needs a writable, null-terminated buffer;
  // "sync.key" becomes the template "sync.key.XXXXXX".
  std::vector<char> temp(path.begin(), path.end());
  const std::string suffix = ".XXXXXX";
  temp.insert(temp.end(), suffix.begin(), suffix.end());
  temp.push_back('\0');
  // mkstemp creates the file with the mode 0600.
  UniqueFd fd(::mkostemp(temp.data(), O_CLOEXEC));
  if (!fd.valid()) return ErrnoStatus("create", path, errno);
  const std::string tempPath(temp.data());
  // Each step runs only if those before it succeeded, so the first error is the one reported. The
  // sync comes before the link, so that the final name never appears ahead of the key's bytes.
  Status written = writeAll(fd.get(), key, tempPath);
  if (written.ok() && ::fsync(fd.get()) != 0) written = ErrnoStatus("sync", tempPath, errno);
  if (written.ok() && fd.Close() != 0) written = ErrnoStatus("close", tempPath, errno);
  // Unlike rename, link does not replace an existing file. EEXIST means that another process was
  // first, which counts as success here.
  if (written.ok() && ::link(tempPath.c_str(), path.c_str()) != 0 && errno != EEXIST) {
    written = ErrnoStatus("link", path, errno);
  }
  ::unlink(tempPath.c_str());
  sodium_memzero(key.data(), key.size());
  if (!written.ok()) return written;
  // Reads back what is at `path` instead of returning the key made here, because the other
  // process's key may have won.
  return readKey(path);
}

}  // namespace

Result<std::shared_ptr<const SecretBox>> SecretBox::Open(const std::string& keyFile) {
  // Only a negative result is a failure; libsodium returns 1 when it was started already.
  if (sodium_init() < 0) return Status::Error("The encryption library cannot be started");
  Result<std::string> key = readKey(keyFile);
  // Only a missing file leads to a new key. A damaged or unreadable one is reported, since a
  // replacement could not open the secrets sealed before.
  if (!key && key.status().Is(kNotExist)) key = makeKey(keyFile);
  if (!key) return key.status();
  return std::shared_ptr<const SecretBox>(new SecretBox(std::move(*key)));
}

SecretBox::SecretBox(std::string key) : key_(std::move(key)) {}

SecretBox::~SecretBox() {
  sodium_memzero(key_.data(), key_.size());
}

Result<std::string> SecretBox::Protect(std::string_view plain) const {
  // The layout is nonce, then authentication tag, then ciphertext: 24 + 16 bytes of overhead, so
  // 10 bytes of text give 50.
  std::string sealed(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES + plain.size(), '\0');
  auto* out = reinterpret_cast<unsigned char*>(sealed.data());
  // A nonce must not repeat under the same key; a random one of this length makes that practically
  // impossible. It is not secret and travels with the sealed bytes.
  randombytes_buf(out, crypto_secretbox_NONCEBYTES);
  crypto_secretbox_easy(out + crypto_secretbox_NONCEBYTES,
                        reinterpret_cast<const unsigned char*>(plain.data()), plain.size(), out,
                        reinterpret_cast<const unsigned char*>(key_.data()));
  return sealed;
}

Result<std::string> SecretBox::Unprotect(std::string_view sealed) const {
  constexpr std::size_t kOverhead = crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES;
  // Anything shorter cannot hold nonce and tag, and would make the size subtraction below wrap
  // around. Exactly the overhead is valid and stands for an empty text.
  if (sealed.size() < kOverhead) return unreadable();
  const auto* in = reinterpret_cast<const unsigned char*>(sealed.data());
  std::string plain(sealed.size() - kOverhead, '\0');
  // The tag is verified before any text is produced; a wrong key and altered bytes fail alike.
  if (crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(plain.data()),
                                 in + crypto_secretbox_NONCEBYTES,
                                 sealed.size() - crypto_secretbox_NONCEBYTES, in,
                                 reinterpret_cast<const unsigned char*>(key_.data())) != 0) {
    return unreadable();
  }
  return plain;
}

}  // namespace brinmoor::platform
