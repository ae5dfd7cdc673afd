// Puts a certificate authority into the current user's root store, or takes it out again, for
// the HTTPS test of the Windows program under Wine (Windows itself would ask the user first).
// Usage: brinmoor-trust-root add|remove AUTHORITY.der
#include <windows.h>
// wincrypt.h needs windows.h first.
#include <wincrypt.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: brinmoor-trust-root add|remove AUTHORITY.der\n");
    return 2;
  }
  const std::string action = argv[1];
  std::ifstream in(argv[2], std::ios::binary);
  const std::string der((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  PCCERT_CONTEXT cert = CertCreateCertificateContext(
      X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(der.data()), static_cast<DWORD>(der.size()));
  if (cert == nullptr) {
    std::fprintf(stderr, "%s: not a DER certificate\n", argv[2]);
    return 1;
  }
  HCERTSTORE store =
      CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"Root");
  bool done = false;
  if (store != nullptr && action == "add") {
    done = CertAddCertificateContextToStore(store, cert, CERT_STORE_ADD_REPLACE_EXISTING,
                                            nullptr) != 0;
  } else if (store != nullptr && action == "remove") {
    PCCERT_CONTEXT found =
        CertFindCertificateInStore(store, X509_ASN_ENCODING, 0, CERT_FIND_EXISTING, cert, nullptr);
    done = found == nullptr || CertDeleteCertificateFromStore(found) != 0;
  }
  const DWORD err = GetLastError();
  if (store != nullptr) CertCloseStore(store, 0);
  CertFreeCertificateContext(cert);
  if (!done) {
    std::fprintf(stderr, "brinmoor-trust-root %s failed: error %lu\n", action.c_str(), err);
    return 1;
  }
  return 0;
}
