// The client over HTTPS: TLS with a server it cannot verify is refused before any request is
// sent, and the error says why.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>

#include "brinmoorclient/client.h"
#include "brinmoorclient/file.h"
#include "brinmoorclient/http_client.h"
#include "support/devserver_process.h"
#include "tls/tls_proxy.h"

namespace brinmoor::brinmoorclient {
namespace {

using testing::DevServerProcess;
using ::testing::HasSubstr;
using testing::MakeTestCertificates;
using testing::TlsProxy;

// Runs a real server behind the proxy, whose authority is created on the spot and never handed to
// the client.
TEST(Https, AServerWhoseCertificateCannotBeVerifiedIsRefused) {
  DevServerProcess server;
  ASSERT_TRUE(server.ok()) << server.startError();
  // The certificates may be a temporary, as the proxy's constructor loads them before it returns.
  TlsProxy proxy(MakeTestCertificates(), server.port());
  ASSERT_EQ(proxy.startError(), "");

  Result<std::shared_ptr<Client>> client =
      NewFromClient(std::make_shared<HttpClient>(std::chrono::milliseconds(0)), proxy.url(),
                    server.user(), server.password());
  // Creating the client has to succeed; the refusal is expected from the first request, GetFile.
  ASSERT_TRUE(client.ok()) << client.status().text();
  Result<File> root = (*client)->GetFile("/v1/file/");
  ASSERT_FALSE(root.ok()) << "a certificate from an authority nobody trusts was accepted";
  EXPECT_THAT(root.status().text(), HasSubstr("certificate"));
  // The client breaks off during the handshake, so SSL_accept in the proxy does not succeed and
  // nothing is counted.
  EXPECT_EQ(proxy.handshakes(), 0);
  // The server's own count confirms from behind the proxy that no property request came through.
  std::optional<DevServerProcess::RequestCounts> counts = server.Requests();
  ASSERT_TRUE(counts.has_value());
  EXPECT_EQ(counts->property, 0) << "a request reached the server";
}

}  // namespace
}  // namespace brinmoor::brinmoorclient
