/*
 * Makes a throw-away certificate chain and runs a TLS server that decrypts each connection and
 * relays it to a plain port. MakeTestCertificates builds the authority first, since the server
 * certificate takes its issuer name, key identifier and signature from it. The proxy's constructor
 * loads the chain, listens and starts the acceptor thread, which gives each client a thread
 * running serve and, after the handshake, pump. All these threads watch one wake pipe; the
 * destructor writes a byte that nobody reads, so it stays readable and ends them all before the
 * descriptors are closed.
 */
#include "tls/tls_proxy.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

#include "support/http_probe.h"

namespace brinmoor::testing {
namespace {

// The free function is a template argument, so the deleter holds no state and the unique_ptr stays
// as small as a plain pointer.
template <class T, void (*Free)(T*)>
struct Freer {
  void operator()(T* p) const { Free(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Freer<EVP_PKEY, EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, Freer<X509, X509_free>>;
using Bio = std::unique_ptr<BIO, Freer<BIO, BIO_free_all>>;
using Ssl = std::unique_ptr<SSL, Freer<SSL, SSL_free>>;

// Throws, which suits MakeTestCertificates; the proxy's constructor reports its own failures
// through startError_ instead.
void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string(what) + " failed");
}

// The context names issuer and subject because values such as "hash" and "keyid" are computed from
// those certificates. Whatever they draw on, the subject's public key or the issuer's key
// identifier, must therefore be set before this call.
void addExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  check(ext != nullptr, "X509V3_EXT_conf_nid");
  // Adds a copy at the end of the list (-1), so the extension made here is still ours to free.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// Returns a certificate with neither issuer nor signature; the caller adds both, and the signature
// last.
Cert newCertificate(EVP_PKEY* key, const char* name, long serial) {
  Cert cert(X509_new());
  // The field counts from zero: 2 means X.509 version 3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* subject = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(name), -1, -1, 0);
  return cert;
}

std::string pemOf(X509* cert) {
  Bio bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(bio.get(), cert);
  char* data = nullptr;
  // The pointer leads into the BIO's own buffer, so the text is copied out before the BIO is freed
  // on return.
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

std::string derOf(X509* cert) {
  unsigned char* data = nullptr;
  // Given a null pointer, i2d_X509 allocates the buffer itself, which is why it is freed with
  // OPENSSL_free.
  int n = i2d_X509(cert, &data);
  std::string der(reinterpret_cast<char*>(data), static_cast<std::size_t>(n));
  OPENSSL_free(data);
  return der;
}

std::string pemOf(EVP_PKEY* key) {
  Bio bio(BIO_new(BIO_s_mem()));
  // No cipher and no passphrase: the key is written unencrypted, and the proxy can read it back
  // without a callback.
  PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

// Passes bytes between the TLS side and the plain side until either ends or `wake` is readable.
void pump(SSL* tls, int tlsFd, int plain, int wake) {
  char buffer[16384];
  for (;;) {
    // OpenSSL may hold decrypted bytes that the socket no longer shows. Polling then could wait
    // forever for data that has already arrived, so these are read first.
    if (SSL_pending(tls) == 0) {
      pollfd fds[3] = {{tlsFd, POLLIN, 0}, {plain, POLLIN, 0}, {wake, POLLIN, 0}};
      // The wake byte is deliberately left in the pipe, because the acceptor and other connections
      // have to see it too.
      if (::poll(fds, 3, -1) <= 0 || fds[2].revents != 0) return;
      if (fds[1].revents != 0) {
        ssize_t n = ::recv(plain, buffer, sizeof buffer, 0);
        // On a blocking socket SSL_write returns once all n bytes are written, partial writes
        // being off by default, so it needs no loop like the one for send below.
        if (n <= 0 || SSL_write(tls, buffer, static_cast<int>(n)) <= 0) return;
        continue;
      }
    }
    int n = SSL_read(tls, buffer, sizeof buffer);
    if (n <= 0) return;
    for (int sent = 0; sent < n;) {
      // send may take fewer bytes than offered, hence the loop. MSG_NOSIGNAL turns a vanished peer
      // into an error return instead of a SIGPIPE that would end the test process.
      ssize_t k = ::send(plain, buffer + sent, static_cast<std::size_t>(n - sent), MSG_NOSIGNAL);
      if (k <= 0) return;
      sent += static_cast<int>(k);
    }
  }
}

}  // namespace

TestCertificates MakeTestCertificates() {
  Key caKey(EVP_RSA_gen(2048));
  Key serverKey(EVP_RSA_gen(2048));
  check(caKey && serverKey, "EVP_RSA_gen");

  Cert ca = newCertificate(caKey.get(), "Brinmoor-Sync test authority", 1);
  // Issuer and subject are the same name, which together with signing by its own key makes this a
  // self-signed root.
  X509_set_issuer_name(ca.get(), X509_get_subject_name(ca.get()));
  addExtension(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE");
  addExtension(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  addExtension(ca.get(), ca.get(), NID_subject_key_identifier, "hash");
  // The signature covers the names, key and extensions, so nothing may be changed after it.
  check(X509_sign(ca.get(), caKey.get(), EVP_sha256()) > 0, "X509_sign");

  Cert server = newCertificate(serverKey.get(), "127.0.0.1", 2);
  X509_set_issuer_name(server.get(), X509_get_subject_name(ca.get()));
  addExtension(server.get(), ca.get(), NID_basic_constraints, "CA:FALSE");
  addExtension(server.get(), ca.get(), NID_key_usage, "critical,digitalSignature,keyEncipherment");
  addExtension(server.get(), ca.get(), NID_ext_key_usage, "serverAuth");
  addExtension(server.get(), ca.get(), NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
  addExtension(server.get(), ca.get(), NID_authority_key_identifier, "keyid");
  check(X509_sign(server.get(), caKey.get(), EVP_sha256()) > 0, "X509_sign");

  return TestCertificates{pemOf(ca.get()), derOf(ca.get()), pemOf(server.get()),
                          pemOf(serverKey.get())};
}

// A failure leaves a message in startError_ and no thread running. Descriptors not yet opened stay
// at -1, which the destructor skips.
TlsProxy::TlsProxy(const TestCertificates& certificates, int to) : to_(to) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  // Held as shared_ptr<void> with its own deleter, which keeps OpenSSL's types out of the header.
  context_ = std::shared_ptr<void>(ctx, [](void* c) { SSL_CTX_free(static_cast<SSL_CTX*>(c)); });
  Bio certBio(BIO_new_mem_buf(certificates.serverPem.data(),
                              static_cast<int>(certificates.serverPem.size())));
  Cert cert(PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr));
  Bio keyBio(
      BIO_new_mem_buf(certificates.keyPem.data(), static_cast<int>(certificates.keyPem.size())));
  Key key(PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr));
  // The context takes references of its own, so the local certificate and key may go at the end of
  // the constructor.
  if (!cert || !key || SSL_CTX_use_certificate(ctx, cert.get()) != 1 ||
      SSL_CTX_use_PrivateKey(ctx, key.get()) != 1) {
    startError_ = "the test certificate cannot be used";
    return;
  }
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Port 0 lets the kernel pick a free one; getsockname then writes the chosen port into addr.
  sockaddr_in addr = LoopbackAddress(0);
  socklen_t length = sizeof addr;
  int pipeFds[2];
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener_, 64) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &length) != 0 ||
      ::pipe2(pipeFds, O_CLOEXEC) != 0) {
    startError_ = std::string("listen: ") + std::strerror(errno);
    return;
  }
  wakeRead_ = pipeFds[0];
  wakeWrite_ = pipeFds[1];
  port_ = ntohs(addr.sin_port);
  // Started last, since the thread uses the listener and the wake pipe. Clients that connect
  // before it runs wait in the listen queue.
  acceptor_ = std::thread([this] { acceptLoop(); });
}

TlsProxy::~TlsProxy() {
  stopping_.store(true);
  if (wakeWrite_ >= 0) (void)::write(wakeWrite_, "x", 1);
  // The acceptor goes first: once it has ended, no further connection thread can be added to the
  // list taken below.
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> connections;
  {
    std::lock_guard lock(mu_);
    connections.swap(connections_);
  }
  for (std::thread& t : connections) t.join();
  for (int fd : {listener_, wakeRead_, wakeWrite_}) {
    if (fd >= 0) ::close(fd);
  }
}

void TlsProxy::acceptLoop() {
  for (;;) {
    pollfd fds[2] = {{listener_, POLLIN, 0}, {wakeRead_, POLLIN, 0}};
    // An interrupted poll leaves both revents at their initial 0, so the checks below pass over it
    // and the loop polls again.
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
    if (stopping_.load() || fds[1].revents != 0) return;
    if (fds[0].revents == 0) continue;
    int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    std::lock_guard lock(mu_);
    // Threads of finished connections stay in the list until the destructor joins them.
    connections_.emplace_back([this, client] { serve(client); });
  }
}

void TlsProxy::serve(int client) {
  Ssl tls(SSL_new(static_cast<SSL_CTX*>(context_.get())));
  SSL_set_fd(tls.get(), client);
  int plain = -1;
  // The plain server is contacted only after a completed handshake, so a client that rejects the
  // certificate causes no connection to it.
  if (SSL_accept(tls.get()) == 1) {
    handshakes_.fetch_add(1);
    plain = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr = LoopbackAddress(to_);
    if (plain >= 0 && ::connect(plain, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      pump(tls.get(), client, plain, wakeRead_);
    }
    // Sends the close notification, by which the client can tell a finished stream from a cut one.
    SSL_shutdown(tls.get());
  }
  if (plain >= 0) ::close(plain);
  // Freeing the SSL object does not close a descriptor given by SSL_set_fd, so the client socket
  // is closed separately afterwards.
  tls.reset();
  ::close(client);
}

}  // namespace brinmoor::testing
