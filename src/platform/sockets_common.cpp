/*
 * Gives the socket calls one behaviour on Linux and Windows. The differences sit in constants and
 * small helpers chosen by the preprocessor, and the functions after them are shared. Waiting,
 * receiving and sending repeat a call that was interrupted and leave other failures to the caller.
 */
#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <chrono>

#include "platform/sockets.h"

namespace brinmoor::platform {
namespace {

#ifdef _WIN32
using Length = int;
constexpr int kSendFlags = 0;  // Winsock raises no signal for a closed peer.
constexpr int kShutBoth = SD_BOTH;

int pollOne(pollfd& p, int milliseconds) {
  return WSAPoll(&p, 1, milliseconds);
}

bool interrupted() {
  return WSAGetLastError() == WSAEINTR;
}

void closeHandle(SocketHandle socket) {
  ::closesocket(socket);
}
#else
using Length = socklen_t;
// Without this flag, sending to a closed peer raises SIGPIPE, which by default ends the process.
constexpr int kSendFlags = MSG_NOSIGNAL;
constexpr int kShutBoth = SHUT_RDWR;

int pollOne(pollfd& p, int milliseconds) {
  return ::poll(&p, 1, milliseconds);
}

bool interrupted() {
  return errno == EINTR;
}

void closeHandle(SocketHandle socket) {
  ::close(socket);
}
#endif

// Ports are stored in network byte order: 6080 is the bytes 17 C0, which a little-endian machine
// would read as 49175 without ntohs. For other address families ip and port stay untouched.
bool addressOf(const sockaddr_storage& address, std::string& ip, int& port) {
  char text[INET6_ADDRSTRLEN] = {};
  if (address.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
    inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
    port = ntohs(v4.sin_port);
  } else if (address.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
    inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
    port = ntohs(v6.sin6_port);
  } else {
    return false;
  }
  ip = text;
  return true;
}

}  // namespace

bool WaitForSocket(SocketHandle socket, SocketWait what, int milliseconds) {
  using Clock = std::chrono::steady_clock;
  // The deadline is fixed once, so interruptions cannot stretch the wait: 500 ms interrupted after
  // 200 polls again for about 300.
  const Clock::time_point until = Clock::now() + std::chrono::milliseconds(milliseconds);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    if (left.count() <= 0) return false;
    pollfd p{};
    p.fd = socket;
    p.events = what == SocketWait::kReadable ? POLLIN : POLLOUT;
    const int ready = pollOne(p, static_cast<int>(left.count()));
    if (ready < 0 && interrupted()) continue;
    // An error or hang-up also counts as ready; the read or send that follows then reports it.
    return ready > 0;
  }
}

std::ptrdiff_t ReceiveSome(SocketHandle socket, char* data, std::size_t size) {
  for (;;) {
    const auto n = ::recv(socket, data, static_cast<Length>(size), 0);
    if (n < 0 && interrupted()) continue;
    return n;
  }
}

std::ptrdiff_t SendSome(SocketHandle socket, const char* data, std::size_t size) {
  for (;;) {
    const auto n = ::send(socket, data, static_cast<Length>(size), kSendFlags);
    if (n < 0 && interrupted()) continue;
    return n;
  }
}

// The result of shutdown is ignored, because a socket whose connection is already gone must still
// give back its handle.
void CloseSocket(SocketHandle socket) {
  ::shutdown(socket, kShutBoth);
  closeHandle(socket);
}

bool PeerAddress(SocketHandle socket, std::string& ip, int& port) {
  sockaddr_storage address{};
  // Goes in as the room available, so it must be set before the call.
  Length length = sizeof address;
  return ::getpeername(socket, reinterpret_cast<sockaddr*>(&address), &length) == 0 &&
         addressOf(address, ip, port);
}

bool LocalAddress(SocketHandle socket, std::string& ip, int& port) {
  sockaddr_storage address{};
  Length length = sizeof address;
  return ::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length) == 0 &&
         addressOf(address, ip, port);
}

bool Listen(SocketHandle socket, int backlog) {
  return ::listen(socket, backlog) == 0;
}

}  // namespace brinmoor::platform
