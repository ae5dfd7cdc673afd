/*
 * Turns a transfer that pushes bytes into a stream that is pulled: the sink appends what arrives
 * to buffer_, and Read hands it out from pos_ onwards. Open starts the request, runs it until the
 * first byte or the end, then judges the HTTP code. Read runs the transfer on once the buffer is
 * used up.
 */
#include "brinmoorclient/download.h"

#include <cstring>

#include "brinmoorclient/jsend.h"

namespace brinmoor::brinmoorclient {
namespace {

constexpr std::size_t kHighWater = std::size_t{1024} * 1024;

}  // namespace

Download::Download(std::shared_ptr<const Client> client, std::string url)
    : transfer_(std::move(client), "GET", std::move(url)) {
  // The sink keeps `this`, so the object must stay at one address; Open hands it out behind a
  // unique_ptr.
  transfer_.SetSink([this](const char* data, std::size_t n) {
    // Unread bytes are counted before the new piece, so the buffer can pass 1048576 by less than
    // one piece.
    if (buffer_.size() - pos_ >= kHighWater) return false;
    buffer_.append(data, n);
    return true;
  });
}

Result<std::unique_ptr<Download>> Download::Open(std::shared_ptr<const Client> client,
                                                 std::string url) {
  std::unique_ptr<Download> d(new Download(std::move(client), std::move(url)));
  if (Status s = d->transfer_.Start(); !s) return s;
  d->transfer_.Drive([&] { return !d->buffer_.empty(); });
  long code = d->transfer_.ResponseCode();
  // Without an answer the failure is the transport's. A body that arrived before the
  // connection broke is read first; the break then ends the stream with the error.
  if (code == 0 || (d->transfer_.done() && d->buffer_.empty())) {
    if (Status s = d->transfer_.TransportStatus(); !s) return s;
  }
  if (Status s = isError(d->transfer_.url(), code, nullptr); !s) return s;
  return d;
}

Result<std::size_t> Download::Read(char* buffer, std::size_t n) {
  if (pos_ == buffer_.size()) {
    buffer_.clear();
    pos_ = 0;
    if (!transfer_.done()) {
      transfer_.Resume();
      transfer_.Drive([&] { return !buffer_.empty(); });
    }
  }
  if (pos_ < buffer_.size()) {
    std::size_t take = std::min(n, buffer_.size() - pos_);
    std::memcpy(buffer, buffer_.data() + pos_, take);
    pos_ += take;
    return take;
  }
  // Reached only with nothing left to read, so a broken transfer fails after its last buffered
  // byte.
  if (Status s = transfer_.TransportStatus(); !s) return s;
  return std::size_t{0};
}

}  // namespace brinmoor::brinmoorclient
