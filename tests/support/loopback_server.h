// An httplib server on 127.0.0.1 with the test's own routes, for answers the stand-in server
// never gives. It serves on a thread of its own from construction until the object goes.
#pragma once

#include <httplib.h>

#include <functional>
#include <string>
#include <thread>

namespace brinmoor::testing {

class LoopbackServer {
 public:
  // `setup` adds the routes before the server starts.
  explicit LoopbackServer(const std::function<void(httplib::Server&)>& setup);
  ~LoopbackServer();

  // "http://127.0.0.1:PORT"
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  httplib::Server server_;
  int port_ = -1;
  std::thread thread_;
};

}  // namespace brinmoor::testing
