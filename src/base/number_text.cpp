#include "base/number_text.h"

#include <charconv>

namespace brinmoor::base {

std::optional<std::int64_t> ParseInt(std::string_view text) {
  // from_chars takes a minus sign but not a plus.
  if (text.size() > 1 && text.front() == '+' && text[1] != '-') text.remove_prefix(1);
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace brinmoor::base
