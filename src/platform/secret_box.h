// Per-user protection of the secrets the program keeps on disk (server passwords and access
// tokens), so that the store file never holds them in the clear and another user of the machine
// cannot read them back.
//
// Linux: authenticated encryption (libsodium's secretbox, XSalsa20-Poly1305) with a random
// per-user key kept in a key file of its own, created readable and writable by the user only
// (0600). The program keeps it beside the store in its data directory ("sync.key"), never
// inside the store file. Windows: the system's per-user data protection (DPAPI); no key file.
//
// A SecretBox never changes after Open: any number of threads may use one at once.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/status.h"

namespace brinmoor::platform {

// A protected value that this user's key does not open (made with another key, or altered).
inline constexpr ErrorKind kSecretUnreadable{"protected secret unreadable"};

class SecretBox {
 public:
  // Linux: reads the key from `keyFile`, or makes a new key and writes it there (0600) when the
  // file is missing; two processes that make one at once end up with the same key. Fails with
  // the OS error, or when the file does not hold a key. Windows: `keyFile` is not used.
  static Result<std::shared_ptr<const SecretBox>> Open(const std::string& keyFile);

  ~SecretBox();
  SecretBox(const SecretBox&) = delete;
  SecretBox& operator=(const SecretBox&) = delete;

  // The protected form of `plain`: opaque bytes, different on every call.
  Result<std::string> Protect(std::string_view plain) const;

  // The plain text that Protect was given. Fails with kSecretUnreadable when `sealed` was not
  // made by Protect with this user's key or has been changed since.
  Result<std::string> Unprotect(std::string_view sealed) const;

 private:
  explicit SecretBox(std::string key);

  std::string key_;  // The key on Linux; empty on Windows.
};

}  // namespace brinmoor::platform
