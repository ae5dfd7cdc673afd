// The requests the stand-in server has taken, counted by kind, for tests and benchmarks that
// check how many requests of each kind the client makes (with --faults only, at
// /_devserver/requests: GET reads the counts, DELETE sets them back to zero).
//
// Thread-safe: each count is atomic on its own.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <string>

namespace brinmoor::devserver {

class RequestCounts {
 public:
  enum class Kind { kProperty, kListing, kDownload, kUpload, kFolder, kMove, kDelete, kToken };

  void Count(Kind kind);
  void Clear();
  // {"property": n, "listing": n, "download": n, "upload": n, "folder": n, "move": n,
  // "delete": n, "token": n} as JSON text.
  std::string Json() const;

 private:
  static constexpr std::size_t kKinds = 8;
  std::array<std::atomic<std::uint64_t>, kKinds> counts_{};
};

}  // namespace brinmoor::devserver
