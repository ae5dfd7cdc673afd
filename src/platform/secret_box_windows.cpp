/*
 * Hands secrets to the system's data protection, which manages the keys itself, so Open has
 * nothing to load and the box's own key stays empty. Protect and Unprotect work alike: they wrap
 * the input in a view without copying, let the system allocate the output in a LocalBlob, and copy
 * that into a string before the blob is wiped and freed.
 */
#include <windows.h>
// wincrypt.h needs windows.h first.
#include <dpapi.h>
#include <wincrypt.h>

#include <string>

#include "platform/secret_box.h"
#include "platform/win32_support.h"

namespace brinmoor::platform {
namespace {

// Frees what CryptProtectData and CryptUnprotectData hand back.
struct LocalBlob {
  DATA_BLOB blob{0, nullptr};
  ~LocalBlob() {
    if (blob.pbData != nullptr) {
      // After CryptUnprotectData this memory holds the plain text, so it is cleared before it
      // returns to the heap.
      SecureZeroMemory(blob.pbData, blob.cbData);
      LocalFree(blob.pbData);
    }
  }
};

// The result borrows the bytes, which must outlive it. The cast is needed because DATA_BLOB has no
// const pointer; both calls only read their input.
DATA_BLOB viewOf(std::string_view bytes) {
  DATA_BLOB in;
  in.cbData = static_cast<DWORD>(bytes.size());
  in.pbData = reinterpret_cast<BYTE*>(const_cast<char*>(bytes.data()));
  return in;
}

}  // namespace

Result<std::shared_ptr<const SecretBox>> SecretBox::Open(const std::string&) {
  return std::shared_ptr<const SecretBox>(new SecretBox(std::string()));
}

SecretBox::SecretBox(std::string key) : key_(std::move(key)) {}

SecretBox::~SecretBox() = default;

Result<std::string> SecretBox::Protect(std::string_view plain) const {
  // DATA_BLOB counts its bytes in a DWORD, so a longer text would be cut off by the cast in
  // viewOf.
  if (plain.size() > MAXDWORD) return Status::Error("A password or token is too long to protect");
  DATA_BLOB in = viewOf(plain);
  LocalBlob out;
  // With the UI forbidden, the call fails where it would otherwise show a prompt.
  if (!CryptProtectData(&in, L"Brinmoor-Sync", nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN,
                        &out.blob)) {
    return Status::Error("CryptProtectData: " + Win32Message(GetLastError()));
  }
  return std::string(reinterpret_cast<const char*>(out.blob.pbData), out.blob.cbData);
}

Result<std::string> SecretBox::Unprotect(std::string_view sealed) const {
  if (sealed.size() > MAXDWORD) {
    return Status::Error(kSecretUnreadable,
                         "A stored password or token cannot be read with this user's key");
  }
  DATA_BLOB in = viewOf(sealed);
  LocalBlob out;
  if (!CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN,
                          &out.blob)) {
    // Every failure of the call gets this one kind, so callers need to test for nothing else; the
    // system's own code is dropped.
    return Status::Error(kSecretUnreadable,
                         "A stored password or token cannot be read with this user's key");
  }
  return std::string(reinterpret_cast<const char*>(out.blob.pbData), out.blob.cbData);
}

}  // namespace brinmoor::platform
