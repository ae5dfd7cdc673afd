#include "brinmoorclient/transfer.h"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "util/periods.h"

namespace brinmoor::brinmoorclient {
namespace {

constexpr long kReceiveBuffer = 256L * 1024;
constexpr long kSendBuffer = 512L * 1024;
constexpr int kPollMillis = 1000;

long millis(util::Duration d) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

}  // namespace

Transfer::Transfer(std::shared_ptr<const Client> client, std::string method, std::string url)
    : client_(std::move(client)), method_(std::move(method)), url_(std::move(url)) {
  // The body follows at once: no wait for a "100 Continue".
  AddHeader("Expect:");
}

// The easy handle leaves the multi handle before the slot goes back, so the next user of the slot
// does not inherit this request. `added_` is false when Start() failed before attaching it.
Transfer::~Transfer() {
  if (slot_) {
    if (added_) curl_multi_remove_handle(slot_->multi.get(), slot_->easy.get());
    client_->hClient()->pool().Release(std::move(slot_));
  }
}

void Transfer::AddHeader(const std::string& line) {
  // A failed append returns null and leaves the old list intact, so the header is dropped and the
  // rest stay. On success the result contains the old nodes, which is why the old pointer is
  // released rather than freed.
  curl_slist* grown = curl_slist_append(headers_.get(), line.c_str());
  if (grown != nullptr) {
    (void)headers_.release();
    headers_.reset(grown);
  }
}

void Transfer::SetBody(std::string body) {
  body_ = std::move(body);
  hasBody_ = true;
}

void Transfer::SetBodySource(std::int64_t length, Source source, Rewind rewind) {
  sourceLength_ = length;
  source_ = std::move(source);
  rewind_ = std::move(rewind);
}

void Transfer::UseFreshConnection() {
  fresh_ = true;
}

void Transfer::ExpectPromptAnswer() {
  prompt_ = true;
}

void Transfer::SetSink(Sink sink) {
  sink_ = std::move(sink);
}

Status Transfer::Start() {
  slot_ = client_->hClient()->pool().Acquire();
  if (!slot_) return Status::Error(kTransportError, "Out of memory");
  CURL* h = slot_->easy.get();
  curl_easy_setopt(h, CURLOPT_URL, url_.c_str());
  // Basic credentials on every request, without waiting to be asked, and also when the user name
  // or the password is empty (both are set, so libcurl always has a user). libcurl keeps them to
  // the host the request began at when a redirect leads elsewhere.
  curl_easy_setopt(h, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
  curl_easy_setopt(h, CURLOPT_USERNAME, client_->username().c_str());
  curl_easy_setopt(h, CURLOPT_PASSWORD, client_->pass().c_str());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf_);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(h, CURLOPT_BUFFERSIZE, kReceiveBuffer);
  curl_easy_setopt(h, CURLOPT_UPLOAD_BUFFERSIZE, kSendBuffer);
  curl_easy_setopt(h, CURLOPT_TCP_NODELAY, 1L);
  long timeout = static_cast<long>(client_->hClient()->timeout().count());
  if (timeout > 0) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, timeout);
  // The time-out the user set wins over the program's own limit, shorter or longer.
  answerWatched_ = prompt_ && timeout <= 0;
  if (answerWatched_) answerDue_ = std::chrono::steady_clock::now() + util::AnswerLimit();
  // Without a whole-request time-out a server that accepts and then says nothing would hold
  // the request for good; these two end it whatever the setting.
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, millis(util::ConnectTimeout()));
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, std::max(1L, millis(util::StallLimit()) / 1000));
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Transfer::onWrite);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, this);
  if (fresh_) curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);

  bool sendsBody = hasBody_ || source_ != nullptr;
  if (method_ == "GET" && !sendsBody) {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (sendsBody || method_ == "POST" || method_ == "PUT") {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    if (source_) {
      curl_easy_setopt(h, CURLOPT_READFUNCTION, &Transfer::onRead);
      curl_easy_setopt(h, CURLOPT_READDATA, this);
      curl_easy_setopt(h, CURLOPT_SEEKFUNCTION, &Transfer::onSeek);
      curl_easy_setopt(h, CURLOPT_SEEKDATA, this);
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(sourceLength_));
    } else {
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, body_.data());
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body_.size()));
    }
    if (method_ != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method_.c_str());
  } else {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method_.c_str());
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers_.get());

  CURLMcode added = curl_multi_add_handle(slot_->multi.get(), h);
  if (added != CURLM_OK) {
    return Status::Error(kTransportError, curl_multi_strerror(added));
  }
  added_ = true;
  return Status();
}

std::size_t Transfer::onWrite(char* data, std::size_t size, std::size_t count, void* self) {
  auto* t = static_cast<Transfer*>(self);
  std::size_t n = size * count;
  if (!t->sink_) return n;
  // A refused piece counts as not consumed, and libcurl delivers it again after Resume(). A sink
  // must therefore keep none of the bytes it refuses.
  if (!t->sink_(data, n)) {
    t->paused_ = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  return n;
}

std::size_t Transfer::onRead(char* buffer, std::size_t size, std::size_t count, void* self) {
  auto* t = static_cast<Transfer*>(self);
  Produced p = t->source_(buffer, size * count);
  if (p.abort) return CURL_READFUNC_ABORT;
  return p.bytes;
}

int Transfer::onSeek(void* self, curl_off_t offset, int origin) {
  auto* t = static_cast<Transfer*>(self);
  // libcurl only ever goes back to the start of a body it sends again.
  if (offset != 0 || origin != SEEK_SET || !t->rewind_ || !t->rewind_()) {
    return CURL_SEEKFUNC_CANTSEEK;
  }
  return CURL_SEEKFUNC_OK;
}

void Transfer::checkDone() {
  int queued = 0;
  while (CURLMsg* msg = curl_multi_info_read(slot_->multi.get(), &queued)) {
    if (msg->msg == CURLMSG_DONE) {
      done_ = true;
      result_ = msg->data.result;
    }
  }
}

bool Transfer::answerOverdue() {
  if (!answerWatched_) return false;
  curl_off_t firstByte = 0;
  if (curl_easy_getinfo(slot_->easy.get(), CURLINFO_STARTTRANSFER_TIME_T, &firstByte) == CURLE_OK &&
      firstByte > 0) {
    answerWatched_ = false;  // the answer has begun: from here on the stall rule watches it
    return false;
  }
  if (std::chrono::steady_clock::now() < answerDue_) return false;
  done_ = true;
  result_ = CURLE_OPERATION_TIMEDOUT;
  std::snprintf(errbuf_, sizeof errbuf_, "No answer began within %ld milliseconds",
                millis(util::AnswerLimit()));
  return true;
}

void Transfer::Drive(const std::function<bool()>& until) {
  while (!done_ && !until()) {
    int running = 0;
    CURLMcode rc = curl_multi_perform(slot_->multi.get(), &running);
    if (rc != CURLM_OK) {
      done_ = true;
      result_ = CURLE_RECV_ERROR;
      return;
    }
    checkDone();
    if (done_ || until() || paused_ || answerOverdue()) return;
    int wait = kPollMillis;
    if (answerWatched_) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          answerDue_ - std::chrono::steady_clock::now());
      wait = static_cast<int>(std::clamp<long>(left.count() + 1, 1, kPollMillis));
    }
    curl_multi_poll(slot_->multi.get(), nullptr, 0, wait, nullptr);
  }
}

void Transfer::Resume() {
  if (!paused_ || done_) return;
  // Cleared before the call below, because the sink may refuse again inside it and set the flag
  // anew; clearing it afterwards would lose that pause.
  paused_ = false;
  // Unpausing hands over what libcurl held back, through the sink, before it returns.
  curl_easy_pause(slot_->easy.get(), CURLPAUSE_CONT);
}

Status Transfer::TransportStatus() const {
  return CurlStatus(result_, errbuf_);
}

long Transfer::ResponseCode() const {
  long code = 0;
  if (slot_) curl_easy_getinfo(slot_->easy.get(), CURLINFO_RESPONSE_CODE, &code);
  return code;
}

}  // namespace brinmoor::brinmoorclient
