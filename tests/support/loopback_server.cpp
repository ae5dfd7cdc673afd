#include "support/loopback_server.h"

#include "support/eventually.h"

namespace brinmoor::testing {

namespace {

// The library gives a write five seconds to move on: on a loaded machine a client under the
// sanitizers that decodes a large answer as it comes took longer than that between two reads,
// and the answer was cut. A test that wants another limit sets it in `setup`.
constexpr int kWriteSeconds = 60;

}  // namespace

LoopbackServer::LoopbackServer(const std::function<void(httplib::Server&)>& setup) {
  server_.set_write_timeout(kWriteSeconds, 0);
  setup(server_);
  port_ = server_.bind_to_any_port("127.0.0.1");
  thread_ = std::thread([this] { server_.listen_after_bind(); });
  EXPECT_TRUE(Eventually([&] { return server_.is_running(); })) << "the loopback server never ran";
}

LoopbackServer::~LoopbackServer() {
  // Makes listen_after_bind return; without it the join would wait forever.
  server_.stop();
  thread_.join();
}

}  // namespace brinmoor::testing
