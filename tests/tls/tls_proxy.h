// HTTPS in front of a plain HTTP server on loopback, for the tests of the client's TLS: a test
// certificate authority made in memory, a server certificate it signs for 127.0.0.1, and a TLS
// server on 127.0.0.1 that passes every connection's bytes on to the plain server and back.
//
// The proxy serves on threads of its own from construction until the object goes. Linux only
// (OpenSSL); a Windows program under Wine reaches it over loopback.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace brinmoor::testing {

// A certificate authority of the test's own and the server certificate it issued.
struct TestCertificates {
  std::string caPem;      // the authority's certificate, PEM
  std::string caDer;      // the same, DER
  std::string serverPem;  // the server's certificate (for 127.0.0.1 and localhost), PEM
  std::string keyPem;     // the server's private key, PEM
};

// A new authority and server certificate, valid from an hour ago for a day.
TestCertificates MakeTestCertificates();

class TlsProxy {
 public:
  // Serves TLS with `certificates` on a free port and passes connections on to 127.0.0.1:`to`.
  TlsProxy(const TestCertificates& certificates, int to);
  ~TlsProxy();
  TlsProxy(const TlsProxy&) = delete;
  TlsProxy& operator=(const TlsProxy&) = delete;

  // Empty when serving, otherwise what went wrong.
  const std::string& startError() const { return startError_; }
  // "https://127.0.0.1:PORT"
  std::string url() const { return "https://127.0.0.1:" + std::to_string(port_); }
  // Connections whose TLS handshake completed.
  int handshakes() const { return handshakes_.load(); }

 private:
  void acceptLoop();
  void serve(int client);

  std::string startError_;
  int to_;
  int port_ = 0;
  int listener_ = -1;
  int wakeRead_ = -1;
  int wakeWrite_ = -1;
  std::shared_ptr<void> context_;  // SSL_CTX
  std::atomic<int> handshakes_{0};
  std::atomic<bool> stopping_{false};
  std::mutex mu_;
  std::vector<std::thread> connections_;  // Guarded by mu_.
  std::thread acceptor_;
};

}  // namespace brinmoor::testing
