/*
 * Keeps libcurl handles for reuse and lets them share caches between threads. A request takes a
 * Slot with Acquire and gives it back with Release; up to 32 idle ones wait in between. DNS
 * results and TLS sessions live in a share object, guarded by the pool's own locks through the two
 * callbacks.
 */
#include "brinmoorclient/http_client.h"

#include <cstring>
#include <string>

#include "brinmoorclient/curl_global.h"
#include "brinmoorclient/curl_handles.h"

namespace brinmoor::brinmoorclient {
namespace {

// More idle slots than requests that ever run at once would only hold connections open.
constexpr std::size_t kMaxIdleSlots = 32;

}  // namespace

CurlGlobal::CurlGlobal() {
  curl_global_init(CURL_GLOBAL_DEFAULT);
}

CurlGlobal::~CurlGlobal() {
  curl_global_cleanup();
}

Status CurlStatus(CURLcode code, const char* errbuf) {
  if (code == CURLE_OK) return Status();
  std::string text = curl_easy_strerror(code);
  if (errbuf != nullptr && errbuf[0] != '\0' && text != errbuf) {
    std::string detail = errbuf;
    while (!detail.empty() && (detail.back() == '\n' || detail.back() == '\r')) detail.pop_back();
    text += ": " + detail;
  }
  // The code travels as an int in the details, where FaultOf looks for it.
  return Status::Error(kTransportError, std::move(text), static_cast<int>(code));
}

HttpClient::HttpClient(std::chrono::milliseconds timeout)
    : timeout_(timeout), pool_(std::make_unique<Pool>()) {}

HttpClient::~HttpClient() = default;

HttpClient::Pool::Pool() : share_(curl_share_init()) {
  // Without a share object the pool still works; its handles then just do not share these caches.
  if (share_) {
    curl_share_setopt(share_.get(), CURLSHOPT_LOCKFUNC, &Pool::lock);
    curl_share_setopt(share_.get(), CURLSHOPT_UNLOCKFUNC, &Pool::unlock);
    // libcurl hands this pointer back to the lock callbacks, so the Pool must not move while the
    // share exists.
    curl_share_setopt(share_.get(), CURLSHOPT_USERDATA, this);
    curl_share_setopt(share_.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share_.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
}

HttpClient::Pool::~Pool() {
  // The request handles leave the share before it goes.
  idle_.clear();
}

void HttpClient::Pool::lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
  // Each kind of shared data has its own lock, so a DNS lookup does not wait for TLS session work.
  static_cast<Pool*>(self)->shareLocks_[data].lock();
}

void HttpClient::Pool::unlock(CURL*, curl_lock_data data, void* self) {
  static_cast<Pool*>(self)->shareLocks_[data].unlock();
}

std::unique_ptr<Slot> HttpClient::Pool::Acquire() {
  std::unique_ptr<Slot> slot;
  {
    std::lock_guard lock(mu_);
    if (!idle_.empty()) {
      // Takes the slot released last, whose connection has had the least time to go stale.
      slot = std::move(idle_.back());
      idle_.pop_back();
    }
  }
  if (slot) {
    // Clears the options of the previous request, which would otherwise apply to the next one;
    // live connections survive a reset.
    curl_easy_reset(slot->easy.get());
  } else {
    slot = std::make_unique<Slot>(Slot{CurlEasy(curl_easy_init()), CurlMulti(curl_multi_init())});
    // A null result means libcurl could not create a handle.
    if (!slot->easy || !slot->multi) return nullptr;
  }
  if (share_) curl_easy_setopt(slot->easy.get(), CURLOPT_SHARE, share_.get());
  return slot;
}

void HttpClient::Pool::Release(std::unique_ptr<Slot> slot) {
  if (!slot) return;
  std::unique_ptr<Slot> surplus;  // closed outside the lock
  // Declared after `surplus`, the lock is released first on return, and only then is a 33rd slot
  // closed.
  std::lock_guard lock(mu_);
  if (idle_.size() < kMaxIdleSlots) {
    idle_.push_back(std::move(slot));
  } else {
    surplus = std::move(slot);
  }
}

}  // namespace brinmoor::brinmoorclient
