/*
 * Binds before the serving thread starts, so the port is known early, and returns from
 * construction once the server runs or the wait gives up.
 */
#include "support/loopback_server.h"

#include "support/eventually.h"

namespace brinmoor::testing {

LoopbackServer::LoopbackServer(const std::function<void(httplib::Server&)>& setup) {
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
