// A raw HTTP/1.1 client for the tests of the program's web interface: the request line, headers
// and body go out exactly as given (no encoding of the target, no Host added unless asked), over
// a connection of its own to 127.0.0.1, closed after the answer. Beside it, the loopback pieces
// that the tests' other raw sockets use as well (bench/support/socket.h).
//
// Functions; any thread.
#pragma once

#include <netinet/in.h>

#include <map>
#include <string>
#include <vector>

#include "support/socket.h"

namespace brinmoor::testing {

struct HttpAnswer {
  int status = 0;                              // 0 when no answer came
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  std::string error;  // why no answer came

  std::string header(const std::string& lowerName) const {
    auto it = headers.find(lowerName);
    return it == headers.end() ? std::string() : it->second;
  }
};

struct HttpCall {
  std::string method = "GET";
  std::string target = "/";
  std::vector<std::pair<std::string, std::string>> headers;  // sent after Host
  std::string body;
  std::string host;    // the Host header; "127.0.0.1:<port>" when empty, none when "-"
  std::string bearer;  // sent as "Authorization: Bearer <bearer>" when not empty
};

// Sends one request to 127.0.0.1:`port` and reads the whole answer (30 s at most).
HttpAnswer SendHttp(int port, const HttpCall& call);

// The loopback pieces the benchmarks use as well, from one place.
using bench::FreeLoopbackPort;
using bench::LoopbackAddress;
using bench::QueryEncode;

}  // namespace brinmoor::testing
