// Upload sources for the client's tests.
#pragma once

#include <algorithm>
#include <cstring>
#include <string>

#include "util/reader.h"

namespace brinmoor::testing {

// Serves `content`, at most `chunk` bytes per Read.
class StringReader : public util::Reader {
 public:
  explicit StringReader(std::string content, std::size_t chunk = 1 << 20)
      : content_(std::move(content)), chunk_(chunk) {}

  Result<std::size_t> Read(char* buffer, std::size_t n) override {
    // The smallest of the three limits wins, and at the end of the content it is 0. Five bytes
    // with a chunk of 2 are served as 2, 2, 1 and then 0.
    std::size_t take = std::min({n, chunk_, content_.size() - pos_});
    std::memcpy(buffer, content_.data() + pos_, take);
    pos_ += take;
    return take;
  }
  Status Close() override { return Status(); }

 private:
  std::string content_;
  std::size_t chunk_;
  std::size_t pos_ = 0;
};

// Serves `good` bytes, then fails with `text`.
class FailingReader : public util::Reader {
 public:
  FailingReader(std::size_t good, std::string text) : good_(good), text_(std::move(text)) {}

  Result<std::size_t> Read(char* buffer, std::size_t n) override {
    // The error comes on the call after the last good byte, never together with data, and repeats
    // on later calls. With 10 good bytes and a buffer of 4, the reads give 4, 4, 2 and then the
    // error.
    if (good_ == 0) return Status::Error(text_);
    std::size_t take = std::min(n, good_);
    std::memset(buffer, 'g', take);
    good_ -= take;
    return take;
  }
  Status Close() override { return Status(); }

 private:
  std::size_t good_;
  std::string text_;
};

}  // namespace brinmoor::testing
