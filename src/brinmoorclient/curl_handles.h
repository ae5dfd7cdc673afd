// Package-internal: RAII owners of libcurl handles, the one place where a CURLcode becomes a
// Status, and the pool behind HttpClient.
//
// The pool hands out slots: a request handle with a multi handle of its own. The multi handle
// keeps the slot's connections, so a request that takes an idle slot reuses the connection its
// last request left open. A slot is used by one request at a time; the pool itself is locked
// for the moment it takes to push or pop a slot. DNS answers and TLS sessions are shared by
// all slots through a share handle guarded by its own locks.
#pragma once

#include <curl/curl.h>

#include <memory>
#include <mutex>
#include <vector>

#include "base/status.h"
#include "brinmoorclient/http_client.h"

namespace brinmoor::brinmoorclient {

// The kind of every failure of the HTTP client itself (connection, time-out, TLS, a body cut
// off); the text is libcurl's.
inline constexpr ErrorKind kTransportError{"HTTP client error"};

struct CurlEasyDeleter {
  void operator()(CURL* h) const noexcept { curl_easy_cleanup(h); }
};
using CurlEasy = std::unique_ptr<CURL, CurlEasyDeleter>;

struct CurlMultiDeleter {
  void operator()(CURLM* h) const noexcept { curl_multi_cleanup(h); }
};
using CurlMulti = std::unique_ptr<CURLM, CurlMultiDeleter>;

struct CurlSlistDeleter {
  void operator()(curl_slist* l) const noexcept { curl_slist_free_all(l); }
};
using CurlSlist = std::unique_ptr<curl_slist, CurlSlistDeleter>;

struct CurlShareDeleter {
  void operator()(CURLSH* h) const noexcept { curl_share_cleanup(h); }
};
using CurlShare = std::unique_ptr<CURLSH, CurlShareDeleter>;

// libcurl's text for `code`, followed by ": " and the error buffer when that adds anything.
Status CurlStatus(CURLcode code, const char* errbuf);

// One request handle and the multi handle that drives it and keeps its connections.
struct Slot {
  CurlEasy easy;
  CurlMulti multi;
};

class HttpClient::Pool {
 public:
  Pool();
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // An idle slot (the most recently used first), or a new one. Its request handle is reset
  // and joined to the shared caches. Null only when libcurl cannot allocate.
  std::unique_ptr<Slot> Acquire();

  // Takes a slot back once its request handle is no longer added to its multi handle.
  void Release(std::unique_ptr<Slot> slot);

 private:
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self);
  static void unlock(CURL*, curl_lock_data data, void* self);

  std::mutex shareLocks_[CURL_LOCK_DATA_LAST];
  CurlShare share_;
  std::mutex mu_;
  std::vector<std::unique_ptr<Slot>> idle_;  // Guarded by mu_.
};

}  // namespace brinmoor::brinmoorclient
