/*
 * Builds a request as one string, sends it over a fresh IPv4 connection and collects bytes until
 * the peer closes or the deadline passes. Only then is the collected text split into status,
 * headers and body, so a timeout leaves the status at 0 and drops what had arrived. Failures come
 * back in the answer's error text rather than as exceptions or test failures.
 */
#include "support/http_probe.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>

namespace brinmoor::testing {
namespace {

// Closes the descriptor on every return path of SendHttp; -1 means there is nothing to close.
struct Socket {
  int fd = -1;
  ~Socket() {
    if (fd >= 0) ::close(fd);
  }
};

// The cast to unsigned char matters: std::tolower is undefined for negative values, which a plain
// char may hold.
std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Returns false, leaving `answer` untouched, unless the head is complete. The body is kept as
// received, so chunked framing would stay in it.
bool parseAnswer(const std::string& raw, HttpAnswer& answer) {
  std::size_t headEnd = raw.find("\r\n\r\n");
  if (headEnd == std::string::npos || !raw.starts_with("HTTP/1.")) return false;
  std::size_t lineEnd = raw.find("\r\n");
  // "HTTP/1.1 " takes 9 characters, so "HTTP/1.1 404 Not Found" yields 404.
  answer.status = std::atoi(raw.substr(9, 3).c_str());
  std::size_t at = lineEnd + 2;
  while (at < headEnd) {
    std::size_t end = raw.find("\r\n", at);
    std::string line = raw.substr(at, end - at);
    std::size_t colon = line.find(':');
    if (colon != std::string::npos) {
      std::size_t valueStart = line.find_first_not_of(' ', colon + 1);
      // A repeated header keeps its last value.
      answer.headers[lower(line.substr(0, colon))] =
          valueStart == std::string::npos ? "" : line.substr(valueStart);
    }
    at = end + 2;
  }
  answer.body = raw.substr(headEnd + 4);
  return true;
}

}  // namespace

HttpAnswer SendHttp(int port, const HttpCall& call) {
  HttpAnswer answer;
  Socket s;
  s.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr = LoopbackAddress(port);
  if (s.fd < 0 || ::connect(s.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    answer.error = std::string("connect: ") + std::strerror(errno);
    return answer;
  }
  std::string request = call.method + " " + call.target + " HTTP/1.1\r\n";
  if (call.host != "-") {
    request +=
        "Host: " + (call.host.empty() ? "127.0.0.1:" + std::to_string(port) : call.host) + "\r\n";
  }
  if (!call.bearer.empty()) request += "Authorization: Bearer " + call.bearer + "\r\n";
  for (const auto& [name, value] : call.headers) request += name + ": " + value + "\r\n";
  // An empty POST or PUT still states a length of 0.
  if (!call.body.empty() || call.method == "POST" || call.method == "PUT") {
    request += "Content-Length: " + std::to_string(call.body.size()) + "\r\n";
  }
  // The read loop below finds the end of the answer by the connection closing, so it depends on
  // this header.
  request += "Connection: close\r\n\r\n" + call.body;
  // MSG_NOSIGNAL turns a closed peer into an error here instead of a SIGPIPE that would end the
  // test process.
  if (::send(s.fd, request.data(), request.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(request.size())) {
    answer.error = std::string("send: ") + std::strerror(errno);
    return answer;
  }
  std::string raw;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  char buffer[16384];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      answer.error = "no complete answer within 30 s";
      return answer;
    }
    pollfd p{s.fd, POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) continue;
    ssize_t n = ::recv(s.fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    raw.append(buffer, static_cast<std::size_t>(n));
  }
  if (!parseAnswer(raw, answer)) answer.error = "not an HTTP answer: " + raw;
  return answer;
}

}  // namespace brinmoor::testing
