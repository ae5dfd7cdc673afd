// Sources of bytes for the tests' uploads and writes.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>

#include "base/reader.h"

namespace brinmoor::testing {

// Serves `content`, at most `chunk` bytes per Read.
class StringReader : public base::Reader {
 public:
  explicit StringReader(std::string content, std::size_t chunk = 1 << 20)
      : content_(std::move(content)), chunk_(chunk) {}

  Result<std::size_t> Read(char* buffer, std::size_t n) override {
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
class FailingReader : public base::Reader {
 public:
  FailingReader(std::size_t good, std::string text) : good_(good), text_(std::move(text)) {}

  Result<std::size_t> Read(char* buffer, std::size_t n) override {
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

// Blocks in its first Read until released, then gives `byte` and the end: a write held in the
// middle of its content for as long as the test needs. Read runs on the writing thread,
// WaitReading and Release on the test's.
class HeldReader : public base::Reader {
 public:
  explicit HeldReader(char byte) : byte_(byte) {}

  Result<std::size_t> Read(char* buffer, std::size_t n) override {
    std::unique_lock lock(mu_);
    if (sent_ || n == 0) return std::size_t{0};
    reading_ = true;
    changed_.notify_all();
    changed_.wait(lock, [&] { return released_; });
    sent_ = true;
    buffer[0] = byte_;
    return std::size_t{1};
  }
  Status Close() override { return Status(); }

  // True once the write has begun to read; false at the deadline.
  bool WaitReading(std::chrono::milliseconds deadline) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, deadline, [&] { return reading_; });
  }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  const char byte_;
  std::mutex mu_;
  std::condition_variable changed_;
  bool reading_ = false;   // Guarded by mu_.
  bool released_ = false;  // Guarded by mu_.
  bool sent_ = false;      // Guarded by mu_.
};

}  // namespace brinmoor::testing
