// The process-wide set-up of libcurl. main and every test program that makes requests create
// one CurlGlobal before any HttpClient, on one thread, and keep it until all requests ended.
#pragma once

namespace brinmoor::brinmoorclient {

class CurlGlobal {
 public:
  CurlGlobal();
  ~CurlGlobal();
  CurlGlobal(const CurlGlobal&) = delete;
  CurlGlobal& operator=(const CurlGlobal&) = delete;
};

}  // namespace brinmoor::brinmoorclient
