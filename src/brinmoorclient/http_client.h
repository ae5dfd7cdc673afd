// The HTTP client that a caller builds and hands to NewFromClient: it performs every request of
// the Clients built on it, owns their connection reuse (a shared connection and DNS cache and a
// pool of idle request handles) and carries the whole-request time-out.
//
// Thread-safe: one HttpClient is shared (std::shared_ptr) by any number of Clients and tasks.
// It must outlive every request and download made through it, which the shared ownership of
// Client and File guarantees. A CurlGlobal must exist while it does.
#pragma once

#include <chrono>
#include <memory>

namespace brinmoor::brinmoorclient {

class HttpClient {
 public:
  // `timeout` limits each whole request: connecting, sending, the answer and, for a download,
  // reading the body to its end. Zero means no limit.
  explicit HttpClient(std::chrono::milliseconds timeout = std::chrono::milliseconds{0});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  std::chrono::milliseconds timeout() const { return timeout_; }

  // Package-internal (curl_handles.h): the handles and the shared caches.
  class Pool;
  Pool& pool() const { return *pool_; }

 private:
  std::chrono::milliseconds timeout_;
  std::unique_ptr<Pool> pool_;
};

}  // namespace brinmoor::brinmoorclient
