#include "brinmoorclient/upload.h"

#include <algorithm>
#include <cstring>

#include "brinmoorclient/jsend.h"
#include "brinmoorclient/multipart.h"
#include "brinmoorclient/paths.h"
#include "brinmoorclient/transfer.h"

namespace brinmoor::brinmoorclient {
namespace {

// Content up to this size is kept as it is read, so that the body can be sent again; a larger
// one goes over a connection of its own, which no server closes for idleness as it goes out.
constexpr std::int64_t kReplayLimit = std::int64_t{1024} * 1024;

// The body as libcurl pulls it: the part's opening texts, the content from the reader (never
// more than `size` bytes), the closing boundary.
class BodySource {
 public:
  BodySource(std::string head, base::Reader& r, std::int64_t size, std::string tail)
      : head_(std::move(head)), tail_(std::move(tail)), reader_(r), size_(size) {}

  static bool replayable(std::int64_t size) { return size <= kReplayLimit; }

  Transfer::Produced Produce(char* buffer, std::size_t n) {
    std::size_t filled = 0;
    if (pos_ < head_.size()) {
      std::size_t take = std::min(n, head_.size() - pos_);
      std::memcpy(buffer, head_.data() + pos_, take);
      pos_ += take;
      filled += take;
    }
    if (pos_ == head_.size() && sent_ < size_ && filled < n) {
      std::size_t want = static_cast<std::size_t>(
          std::min<std::int64_t>(static_cast<std::int64_t>(n - filled), size_ - sent_));
      if (sent_ < copied_) {
        // Sent again: the content read before, from what was kept of it.
        want = std::min(want, static_cast<std::size_t>(copied_ - sent_));
        std::memcpy(buffer + filled, kept_.data() + sent_, want);
        sent_ += static_cast<std::int64_t>(want);
        return {filled + want, false};
      }
      Result<std::size_t> got = reader_.Read(buffer + filled, want);
      if (!got) {
        sourceError_ = got.status();
        return {0, true};
      }
      if (*got == 0) {
        endedEarly_ = true;
        return {0, true};
      }
      if (replayable(size_)) kept_.append(buffer + filled, *got);
      copied_ += static_cast<std::int64_t>(*got);
      sent_ = copied_;
      return {filled + *got, false};
    }
    if (pos_ >= head_.size() && sent_ == size_) {
      std::size_t tailPos = pos_ - head_.size();
      std::size_t take = std::min(n - filled, tail_.size() - tailPos);
      std::memcpy(buffer + filled, tail_.data() + tailPos, take);
      pos_ += take;
      filled += take;
    }
    return {filled, false};
  }

  // Back to the first byte of the body; only content that was kept can be sent again.
  bool Rewind() {
    if (!replayable(size_) || !sourceError_.ok() || endedEarly_) return false;
    pos_ = 0;
    sent_ = 0;
    return true;
  }

  std::int64_t copied() const { return copied_; }
  const Status& sourceError() const { return sourceError_; }
  bool endedEarly() const { return endedEarly_; }

 private:
  std::string head_;
  std::string tail_;
  base::Reader& reader_;
  std::int64_t size_;
  std::size_t pos_ = 0;      // bytes of head and tail sent
  std::int64_t sent_ = 0;    // content bytes sent this time
  std::int64_t copied_ = 0;  // content bytes read from the reader
  std::string kept_;         // what was read, while the content is small enough to keep
  Status sourceError_;
  bool endedEarly_ = false;
};

}  // namespace

Status upload(const Client& client, std::string_view method, const Property& file, base::Reader& r,
              std::int64_t size, ZonedTime modTime, std::string* answer) {
  if (size < 0) return Status::Error("short write");
  MultipartWriter writer;
  BodySource source(writer.FilePart("file", file.Name), r, size, writer.Close());
  std::int64_t length =
      size + multipartOverhead() + 4 + static_cast<std::int64_t>(quoteEscape(file.Name).size());

  Transfer t(client.shared_from_this(), std::string(method),
             client.root().WithPath(parentPath(file.URL)));
  if (!modTime.IsZero()) t.AddHeader("Bm-Modified: " + modTime.Text());
  t.AddHeader("Content-Type: " + writer.ContentType());
  t.SetBodySource(
      length, [&](char* buffer, std::size_t n) { return source.Produce(buffer, n); },
      [&] { return source.Rewind(); });
  if (!BodySource::replayable(size)) t.UseFreshConnection();
  bool answerTooLong = false;
  if (answer) {
    answer->clear();
    t.SetSink([answer, &answerTooLong](const char* data, std::size_t n) {
      if (answerTooLong || answer->size() + n > kUploadAnswerLimit) {
        answerTooLong = true;
        answer->clear();
      } else {
        answer->append(data, n);
      }
      return true;
    });
  }
  if (Status s = t.Start(); !s) return s;
  t.Drive([] { return false; });

  if (!source.sourceError().ok()) return source.sourceError();
  if (Status s = t.TransportStatus(); !s) {
    if (!source.endedEarly()) return s;
    return Status::Error(kTransportError,
                         s.text() + " (the upload source ended after " +
                             std::to_string(source.copied()) + " of " + std::to_string(size) +
                             " bytes)",
                         *s.details<int>());
  }
  if (Status s = isError(t.url(), t.ResponseCode(), nullptr); !s) return s;
  if (source.copied() != size) return Status::Error("short write");
  return Status();
}

}  // namespace brinmoor::brinmoorclient
