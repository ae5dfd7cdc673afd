// Package-internal: one HTTP request on a slot of the HttpClient's pool, driven by the caller's
// own thread through the slot's multi handle, so a download can be pulled a piece at a time and
// an upload pushed from a reader without a thread of its own.
//
// A Transfer is used by one thread at a time. It holds the Client (and so the HttpClient) alive,
// and gives its slot back to the pool when it is destroyed; a transfer abandoned before its end
// closes its connection.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/status.h"
#include "brinmoorclient/client.h"
#include "brinmoorclient/curl_handles.h"

namespace brinmoor::brinmoorclient {

class Transfer {
 public:
  // What the body source did with a request for more bytes.
  struct Produced {
    std::size_t bytes = 0;
    bool abort = false;  // stop the request; the source keeps its reason
  };
  using Source = std::function<Produced(char* buffer, std::size_t n)>;
  // Sets the body source back to its first byte; false when it cannot.
  using Rewind = std::function<bool()>;
  // Takes bytes of the answer body; false pauses the transfer until Resume.
  using Sink = std::function<bool(const char* data, std::size_t n)>;

  // A request with `method` to `url` with Basic authentication for the Client's credentials.
  Transfer(std::shared_ptr<const Client> client, std::string method, std::string url);
  ~Transfer();
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  const std::string& url() const { return url_; }

  // A header line "Name: value"; "Name:" removes a header libcurl would add.
  void AddHeader(const std::string& line);

  // The request body: exactly these bytes, with their length as Content-Length.
  void SetBody(std::string body);

  // The request body: `length` bytes pulled from `source`, with that Content-Length. libcurl
  // sends a request again when the server closed a reused connection as the request went out
  // (or when a redirect keeps the body); it can do so only with a `rewind` that succeeds.
  void SetBodySource(std::int64_t length, Source source, Rewind rewind = nullptr);

  // Sends the request over a connection of its own rather than one kept from an earlier
  // request, which the server may close just as the request goes out.
  void UseFreshConnection();

  // A small request (a listing, an entry's record, a token): when the HTTP client has no
  // whole-request time-out, the server must begin its answer within util::AnswerLimit() of the
  // start, or the request ends as timed out. Long transfers are bounded by the stall rule alone.
  void ExpectPromptAnswer();

  // Where the answer body goes; without one it is read and dropped.
  void SetSink(Sink sink);

  // Sends the request. An error here means the request could not be made at all.
  Status Start();

  // Drives the transfer until `until` holds or the transfer has ended.
  void Drive(const std::function<bool()>& until);

  // Lets a paused transfer go on.
  void Resume();

  bool done() const { return done_; }
  // The outcome once done(): success, or the HTTP client's error.
  Status TransportStatus() const;
  // The HTTP status code of the answer (0 before one arrived).
  long ResponseCode() const;

 private:
  static std::size_t onWrite(char* data, std::size_t size, std::size_t count, void* self);
  static std::size_t onRead(char* buffer, std::size_t size, std::size_t count, void* self);
  static int onSeek(void* self, curl_off_t offset, int origin);
  void checkDone();
  // Ends the transfer as timed out when its answer is overdue; true when it did.
  bool answerOverdue();

  std::shared_ptr<const Client> client_;
  std::unique_ptr<Slot> slot_;
  std::string method_;
  std::string url_;
  CurlSlist headers_;
  std::string body_;
  bool hasBody_ = false;
  std::int64_t sourceLength_ = -1;
  Source source_;
  Rewind rewind_;
  bool fresh_ = false;
  bool prompt_ = false;
  std::chrono::steady_clock::time_point answerDue_{};  // when prompt_ and the limit applies
  bool answerWatched_ = false;
  Sink sink_;
  bool added_ = false;
  bool paused_ = false;
  bool done_ = false;
  CURLcode result_ = CURLE_OK;
  char errbuf_[CURL_ERROR_SIZE] = {};
};

}  // namespace brinmoor::brinmoorclient
