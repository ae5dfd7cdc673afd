/*
 * Lets a decoder pull a JSON answer one piece at a time while its limits are checked on the way. A
 * read on an empty buffer drives the transfer until the sink has put bytes into piece_, and the
 * sink adds only what the guard accepted. A refusal is final, and the reader sees it as the end of
 * the stream.
 */
#include "brinmoorclient/answer_stream.h"

namespace brinmoor::brinmoorclient {
namespace {

constexpr std::size_t kMaxPiece = std::size_t{1024} * 1024;

}  // namespace

std::string LimitText(std::size_t bytes) {
  if (bytes % (std::size_t{1024} * 1024) == 0) return std::to_string(bytes >> 20) + " MiB";
  return std::to_string(bytes >> 10) + " KiB";
}

bool AnswerGuard::Feed(const char* data, std::size_t n) {
  if (failed()) return false;
  seen_ += n;
  if (seen_ > maxBytes_) {
    reason_ = "it is longer than " + LimitText(maxBytes_);
    return false;
  }
  for (std::size_t i = 0; i < n; ++i) {
    const char c = data[i];
    if (inString_) {
      // Tested before the backslash and the quote, so that neither has its usual effect right
      // after a backslash. The flag outlives the call, as one delivery may end between the two
      // bytes.
      if (escaped_) {
        escaped_ = false;
      } else if (c == '\\') {
        escaped_ = true;
      } else if (c == '"') {
        inString_ = false;
        run_ = 0;
        continue;
      }
      ++run_;
    } else {
      switch (c) {
        case '"':
          inString_ = true;
          run_ = 0;
          continue;
        case '[':
        case '{':
          if (++depth_ > kMaxAnswerDepth) {
            reason_ = "it is nested deeper than " + std::to_string(kMaxAnswerDepth) + " levels";
            return false;
          }
          run_ = 0;
          continue;
        case ']':
        case '}':
          // A stray closing bracket would otherwise wrap the unsigned depth round.
          if (depth_ > 0) --depth_;
          run_ = 0;
          continue;
        case ',':
        case ':':
        case ' ':
        case '\t':
        case '\r':
        case '\n':
          run_ = 0;
          continue;
        default:
          ++run_;
      }
    }
    if (run_ > kMaxAnswerValue) {
      reason_ = "it holds a value longer than " + LimitText(kMaxAnswerValue);
      return false;
    }
  }
  return true;
}

AnswerStream::AnswerStream(Transfer& transfer, AnswerGuard& guard)
    : transfer_(transfer), guard_(guard) {
  transfer_.SetSink([this](const char* data, std::size_t n) {
    // Room is checked before Feed, so bytes turned away from a full piece are not counted by the
    // guard.
    if (guard_.failed() || piece_.size() >= kMaxPiece) return false;
    if (!guard_.Feed(data, n)) return false;
    piece_.append(data, n);
    return true;
  });
}

AnswerStream::int_type AnswerStream::underflow() {
  if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
  piece_.clear();
  // The old pointers must go as well, since filling piece_ again may move its storage.
  setg(nullptr, nullptr, nullptr);
  if (!transfer_.done() && !guard_.failed()) {
    transfer_.Resume();
    transfer_.Drive([&] { return !piece_.empty() || guard_.failed(); });
  }
  // The end of the stream can also mean a refusal, which only the guard can tell the caller.
  if (piece_.empty() || guard_.failed()) return traits_type::eof();
  setg(piece_.data(), piece_.data(), piece_.data() + piece_.size());
  return traits_type::to_int_type(*gptr());
}

}  // namespace brinmoor::brinmoorclient
