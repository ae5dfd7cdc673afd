#include "support/loopback_server.h"

#include <chrono>

namespace brinmoor::testing {

LoopbackServer::LoopbackServer(const std::function<void(httplib::Server&)>& setup) {
  setup(server_);
  port_ = server_.bind_to_any_port("127.0.0.1");
  thread_ = std::thread([this] { server_.listen_after_bind(); });
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!server_.is_running() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

LoopbackServer::~LoopbackServer() {
  server_.stop();
  thread_.join();
}

}  // namespace brinmoor::testing
