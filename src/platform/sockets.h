// The few socket calls the web module makes itself, beside the HTTP library: waiting for a
// connection to be readable or writable, reading, writing, closing, the addresses of its two
// ends and widening a listening socket's backlog. Linux uses the BSD calls, Windows Winsock
// (which the HTTP library has started by then).
//
// Threading: any thread; one socket is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace brinmoor::platform {

#ifdef _WIN32
using SocketHandle = std::uintptr_t;  // Winsock's SOCKET
#else
using SocketHandle = int;
#endif

enum class SocketWait { kReadable, kWritable };

// Waits at most `milliseconds` until the socket is ready as asked; false when the time ran out
// or the wait failed. An interrupted wait goes on with the time left.
bool WaitForSocket(SocketHandle socket, SocketWait what, int milliseconds);

// Reads what has arrived (at most `size` bytes): the count, 0 at the end, negative on failure.
std::ptrdiff_t ReceiveSome(SocketHandle socket, char* data, std::size_t size);

// Sends what the system takes of the bytes (never raising a signal for a closed peer): the
// count, negative on failure.
std::ptrdiff_t SendSome(SocketHandle socket, const char* data, std::size_t size);

// Shuts both directions and closes the socket.
void CloseSocket(SocketHandle socket);

// The address and port of the connection's far end, or of its own end; false when unknown.
bool PeerAddress(SocketHandle socket, std::string& ip, int& port);
bool LocalAddress(SocketHandle socket, std::string& ip, int& port);

// Listens again with room for `backlog` waiting connections.
bool Listen(SocketHandle socket, int backlog);

}  // namespace brinmoor::platform
