// The fault proxy of the fault run between a raw client and a raw upstream on loopback: bytes
// and half-closes pass unchanged, and each fault does to the connections what it says.
#include "support/fault_proxy.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <utility>

#include "support/eventually.h"
#include "support/http_probe.h"

namespace brinmoor::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Owns one descriptor, with -1 for none. Since a move leaves -1 behind, each descriptor is closed
// exactly once, and sockets can be returned in pairs.
class Socket {
 public:
  explicit Socket(int fd = -1) : fd_(fd) {}
  Socket(Socket&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Socket& operator=(Socket&& o) noexcept {
    // Swapping hands the old descriptor to the source object, whose destructor closes it. In SetUp
    // the source is a temporary, so that happens at the end of the statement.
    std::swap(fd_, o.fd_);
    return *this;
  }
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }

 private:
  int fd_;
};

Socket connectTo(int port) {
  Socket s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr = LoopbackAddress(port);
  // A fatal assertion needs a void function, so a failed connect is recorded here and the test
  // goes on with an unconnected socket.
  EXPECT_EQ(::connect(s.fd(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  return s;
}

// The single send relies on the socket being blocking, so a short count is a failure. MSG_NOSIGNAL
// turns a write to a closed connection into an error instead of a SIGPIPE that would end the test
// process. The assertion leaves this helper only; the calling test continues.
void sendAll(const Socket& s, const std::string& bytes) {
  ASSERT_EQ(::send(s.fd(), bytes.data(), bytes.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(bytes.size()));
}

// What the socket delivers until `want` bytes came, the stream ended or failed, or the
// deadline passed; `ended` tells whether it ended (EOF or an error) and `error` the errno.
struct Received {
  std::string bytes;
  bool ended = false;
  int error = 0;
};
// The count in `want` is where reading stops, not a limit: with 20 bytes queued and `want` 1, all
// 20 come back. To see a close behind data, ask for more than can arrive. On a timeout `ended`
// stays false, which tells a silent connection from a closed one.
Received receive(const Socket& s, std::size_t want, std::chrono::milliseconds deadline = 10s) {
  Received r;
  const auto until = Clock::now() + deadline;
  while (r.bytes.size() < want && Clock::now() < until) {
    pollfd p{s.fd(), POLLIN, 0};
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    // The clock may pass the deadline after the loop's test, and poll takes a negative timeout as
    // an endless wait, so the value is held at zero or above.
    if (::poll(&p, 1, static_cast<int>(std::max<long>(left.count(), 0))) <= 0) break;
    char buffer[4096];
    ssize_t got = ::recv(s.fd(), buffer, sizeof buffer, 0);
    if (got <= 0) {
      r.ended = true;
      r.error = got < 0 ? errno : 0;
      break;
    }
    r.bytes.append(buffer, static_cast<std::size_t>(got));
  }
  return r;
}

class FaultProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    upstream_ = Socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // Port 0 lets the kernel pick a free port; getsockname then reads it back in network byte
    // order for the proxy to connect to.
    sockaddr_in addr = LoopbackAddress(0);
    socklen_t length = sizeof addr;
    ASSERT_EQ(::bind(upstream_.fd(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(upstream_.fd(), 16), 0);
    ASSERT_EQ(::getsockname(upstream_.fd(), reinterpret_cast<sockaddr*>(&addr), &length), 0);
    proxy_ = std::make_unique<FaultProxy>(ntohs(addr.sin_port), 7);
    ASSERT_EQ(proxy_->startError(), "");
  }

  // A client through the proxy and the upstream's end of the same connection.
  std::pair<Socket, Socket> connection() {
    Socket client = connectTo(proxy_->port());
    // Waiting at most 10 s for a pending connection keeps accept4 from blocking the test forever
    // when the proxy never connects. The accept takes the oldest pending connection, so pairs
    // match only if clients are connected one at a time.
    pollfd p{upstream_.fd(), POLLIN, 0};
    if (::poll(&p, 1, 10000) != 1) {
      ADD_FAILURE() << "the proxy did not connect upstream";
      return {std::move(client), Socket()};
    }
    return {std::move(client), Socket(::accept4(upstream_.fd(), nullptr, nullptr, SOCK_CLOEXEC))};
  }

  ::testing::AssertionResult eventSays(const std::string& text) {
    return Eventually([&]() -> ::testing::AssertionResult {
      // Events are gathered in seen_ over all tries and calls of a test, so a text that came with
      // an earlier batch is still found.
      for (const FaultProxy::Event& e : proxy_->TakeEvents()) seen_ += e.text + "\n";
      if (seen_.find(text) != std::string::npos) return ::testing::AssertionSuccess();
      return ::testing::AssertionFailure() << "no event says \"" << text << "\"; the events:\n"
                                           << seen_;
    });
  }

  Socket upstream_;
  // Declared after upstream_, so it is destroyed first, while the listening socket is still open.
  std::unique_ptr<FaultProxy> proxy_;
  std::string seen_;
};

TEST_F(FaultProxyTest, ForwardsBothWaysAndPassesAHalfClose) {
  auto [client, server] = connection();
  sendAll(client, "GET /v1/file/a HTTP/1.1\r\n\r\n");
  EXPECT_EQ(receive(server, 27).bytes, "GET /v1/file/a HTTP/1.1\r\n\r\n");
  std::string big(300 * 1024, 'x');
  sendAll(server, big);
  EXPECT_EQ(receive(client, big.size()).bytes.size(), big.size());
  ::shutdown(client.fd(), SHUT_WR);
  // No more bytes are due, so asking for one waits for the end of the stream: recv returns 0 for a
  // FIN, leaving error 0, while a reset would give ECONNRESET.
  Received end = receive(server, 1);
  EXPECT_TRUE(end.ended);
  EXPECT_EQ(end.error, 0) << "a FIN, not a reset";
  sendAll(server, "after");
  EXPECT_EQ(receive(client, 5).bytes, "after") << "the other direction stays open";
}

TEST_F(FaultProxyTest, AResetReachesBothEndsAndNamesTheRequest) {
  auto [client, server] = connection();
  sendAll(client,
          "POST /v1/file/docs HTTP/1.1\r\n\r\n--b\r\nContent-Disposition: form-data; "
          "name=\"file\"; filename=\"a.txt\"\r\n\r\n");
  // Waits until the request has come through the proxy, so that the reset hits a connection whose
  // request the proxy can name.
  receive(server, 20);
  proxy_->ResetAll();
  Received c = receive(client, 1);
  // The large count reads past any request bytes still queued; with a count of 1 those could
  // satisfy the call before the reset is seen.
  Received s = receive(server, 1 << 20);
  EXPECT_TRUE(c.ended);
  EXPECT_EQ(c.error, ECONNRESET);
  EXPECT_TRUE(s.ended);
  EXPECT_EQ(s.error, ECONNRESET);
  EXPECT_TRUE(eventSays("reset #1 (POST /v1/file/docs (file a.txt))"));
  EXPECT_EQ(proxy_->stats().resets, 1u);
}

TEST_F(FaultProxyTest, ACutPassesAtMostItsBytesThenClosesBothEnds) {
  // Armed before connecting, because it applies to the next connection, here just one.
  proxy_->CutNext(1, 100);
  auto [client, server] = connection();
  sendAll(server, std::string(1000, 'd'));
  Received c = receive(client, 1000);
  EXPECT_TRUE(c.ended);
  EXPECT_GE(c.bytes.size(), 1u);
  EXPECT_LE(c.bytes.size(), 100u);
  // The event must give the count the client really got: if 37 bytes arrived, it has to say
  // "download after 37 more bytes".
  EXPECT_TRUE(eventSays("download after " + std::to_string(c.bytes.size()) + " more bytes"))
      << seen_;
  // Only the armed number of connections is cut.
  auto [client2, server2] = connection();
  sendAll(server2, std::string(1000, 'e'));
  EXPECT_EQ(receive(client2, 1000).bytes.size(), 1000u);
}

TEST_F(FaultProxyTest, AStallHoldsTheBytesUntilCalm) {
  auto [client, server] = connection();
  proxy_->Stall(60s);
  // Sending only after the event is seen makes sure the stall is in force; otherwise the bytes
  // could slip through first.
  ASSERT_TRUE(eventSays("stall of 1 open connections"));
  sendAll(server, "held");
  EXPECT_EQ(receive(client, 4, 300ms).bytes, "") << "forwarded during a stall of a minute";
  proxy_->Calm();
  // The same four bytes must now arrive, so the stall delayed them and did not drop them.
  EXPECT_EQ(receive(client, 4).bytes, "held");
}

TEST_F(FaultProxyTest, AThrottleLetsFewBytesThroughUntilCalm) {
  auto [client, server] = connection();
  proxy_->Throttle(60s, 1000);
  ASSERT_TRUE(eventSays("throttle to 1000 bytes/s"));
  const std::string big(50000, 't');
  sendAll(server, big);
  // At 1,000 bytes/s about 300 bytes are due in 300 ms, but the check only asks that some are
  // still missing, which leaves room for bursts and buffers.
  const std::size_t early = receive(client, big.size(), 300ms).bytes.size();
  EXPECT_LT(early, big.size()) << "50,000 bytes within 300 ms at 1,000 bytes/s";
  // At the throttled rate the rest would need nearly 50 s, far beyond the 10 s default of receive,
  // so the last check passes only if calm lifts the limit.
  proxy_->Calm();
  EXPECT_EQ(receive(client, big.size() - early).bytes.size(), big.size() - early);
}

TEST_F(FaultProxyTest, ABlackoutTurnsNewConnectionsAwayUntilCalm) {
  proxy_->Blackout(60s);
  // The connect itself succeeds even in a blackout, since the proxy's port is still listening;
  // being turned away shows as the stream ending, by EOF or by reset.
  Socket refused = connectTo(proxy_->port());
  Received r = receive(refused, 1);
  EXPECT_TRUE(r.ended);
  EXPECT_TRUE(eventSays("turned away #1 (blackout)"));
  proxy_->Calm();
  auto [client, server] = connection();
  sendAll(client, "through");
  EXPECT_EQ(receive(server, 7).bytes, "through");
}

}  // namespace
}  // namespace brinmoor::testing
