/*
 * Keeps one atomic counter for each request kind and writes them out as one JSON object.
 */
#include "request_counts.h"

namespace brinmoor::devserver {
namespace {

// Indexed by the value of Kind, so the order must follow the enum: kUpload is 3 and finds
// "upload".
constexpr const char* kNames[] = {"property", "listing", "download", "upload",
                                  "folder",   "move",    "delete",   "token"};

}  // namespace

void RequestCounts::Count(Kind kind) {
  counts_[static_cast<std::size_t>(kind)].fetch_add(1, std::memory_order_relaxed);
}

void RequestCounts::Clear() {
  for (std::atomic<std::uint64_t>& c : counts_) c.store(0, std::memory_order_relaxed);
}

std::string RequestCounts::Json() const {
  std::string out = "{";
  for (std::size_t i = 0; i < kKinds; ++i) {
    if (i > 0) out += ',';
    out += std::string("\"") + kNames[i] +
           "\":" + std::to_string(counts_[i].load(std::memory_order_relaxed));
  }
  return out + "}";
}

}  // namespace brinmoor::devserver
