// One accepted connection of the local web interface as cpp-httplib reads and writes it, with
// an overall deadline for everything the client sends: the request line, the headers and the
// body must all have arrived by then, however the client paces its bytes. A read also ends when
// no byte comes for `idle`; a write when the client takes nothing for `idle`.
//
// Private to the web module. Used by the one thread that serves the connection; does not own
// the socket.
#pragma once

#include <httplib.h>

#include <array>
#include <chrono>

#include "platform/sockets.h"

namespace brinmoor::web {

class DeadlineStream : public httplib::Stream {
 public:
  using Clock = std::chrono::steady_clock;

  DeadlineStream(socket_t sock, Clock::time_point readDeadline, std::chrono::milliseconds idle);

  bool is_readable() const override;
  bool is_writable() const override;
  ssize_t read(char* ptr, size_t size) override;
  ssize_t write(const char* ptr, size_t size) override;
  void get_remote_ip_and_port(std::string& ip, int& port) const override;
  void get_local_ip_and_port(std::string& ip, int& port) const override;
  socket_t socket() const override { return sock_; }

 private:
  // Waits for the socket to be ready until the idle time or `deadline`, whichever comes first.
  bool waitFor(platform::SocketWait what, Clock::time_point deadline) const;

  socket_t sock_;
  Clock::time_point readDeadline_;
  std::chrono::milliseconds idle_;
  std::array<char, 4096> buffer_{};
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

}  // namespace brinmoor::web
