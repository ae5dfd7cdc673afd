// A stand-in for a server that comes and goes at a fixed address: it listens on a port of
// 127.0.0.1 of its own for its whole life and passes each connection on to the port it is
// pointed at, byte for byte both ways. Pointed nowhere (0), or at a port where nothing listens,
// it closes each connection at once, as a server that is down lets its clients fail.
//
// Threading: one accepting thread and one thread per connection, all ended and joined by the
// destructor; Point may be called from any thread.
#pragma once

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace brinmoor::testing {

class Forwarder {
 public:
  Forwarder();
  ~Forwarder();
  Forwarder(const Forwarder&) = delete;
  Forwarder& operator=(const Forwarder&) = delete;

  // The port it listens on; 0 when it could not listen.
  int port() const { return port_; }

  // Where new connections go from now on; connections made before keep their way.
  void Point(int targetPort) { target_.store(targetPort); }

 private:
  void acceptLoop();
  void pump(int client);

  int listener_ = -1;
  int wakeRead_ = -1;
  int wakeWrite_ = -1;
  int port_ = 0;
  std::atomic<int> target_{0};
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<std::thread> connections_;  // Guarded by mu_.
  std::vector<int> open_;                 // Guarded by mu_: sockets to shut down at the end.
};

}  // namespace brinmoor::testing
