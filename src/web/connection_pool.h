// The threads that serve the local web interface's connections: one per open connection, up to
// a limit, so that connections that dawdle (a client that sends its headers a byte at a time)
// never keep a prompt one waiting for a free thread. A few threads stay for the next requests;
// the others end after a short idle time. Beyond the limit, connections wait in turn.
//
// Private to the web module (it is cpp-httplib's task queue). Threading: enqueue from the
// server's accept loop; shutdown once, when serving ends, waits for every thread.
#pragma once

#include <httplib.h>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

namespace brinmoor::web {

class ConnectionPool : public httplib::TaskQueue {
 public:
  ConnectionPool(std::size_t kept, std::size_t most);
  ~ConnectionPool() override;

  void enqueue(std::function<void()> job) override;
  void shutdown() override;

 private:
  struct Worker {
    std::thread thread;
    bool finished = false;  // Guarded by mu_.
  };

  void work(Worker& self);

  const std::size_t kept_;
  const std::size_t most_;
  std::mutex mu_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;  // Guarded by mu_.
  std::list<Worker> workers_;               // Guarded by mu_.
  std::size_t live_ = 0;                    // Guarded by mu_.
  std::size_t idle_ = 0;                    // Guarded by mu_.
  bool stopping_ = false;                   // Guarded by mu_.
};

}  // namespace brinmoor::web
