// Splitting one fuzz input into the parts a target needs: a byte that picks a case, and texts
// separated by a line end, so that hand-written seeds stay readable ("GET /profile/\nHost: ...").
//
// Only for the fuzz targets (tests/fuzz/); a value used by one input at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace brinmoor::fuzz {

class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size)
      : rest_(reinterpret_cast<const char*>(data), size) {}

  // The next byte, or 0 at the end.
  std::uint8_t Byte() {
    if (rest_.empty()) return 0;
    auto b = static_cast<std::uint8_t>(rest_.front());
    rest_.remove_prefix(1);
    return b;
  }

  // The text up to the next "\n" (taken, not returned), or the rest when there is none.
  std::string_view Line() {
    std::size_t end = rest_.find('\n');
    std::string_view line = rest_.substr(0, end);
    rest_ = end == std::string_view::npos ? std::string_view() : rest_.substr(end + 1);
    return line;
  }

  // Everything not taken yet.
  std::string_view Rest() {
    std::string_view all = rest_;
    rest_ = {};
    return all;
  }

  bool empty() const { return rest_.empty(); }

 private:
  std::string_view rest_;
};

}  // namespace brinmoor::fuzz
