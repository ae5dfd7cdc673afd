// Whole numbers written as text, as the command line, the settings file's variables and the
// program's internal variables give them.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace brinmoor::base {

// The whole text as a decimal integer with an optional sign ("+" or "-"); none when anything
// else stands in it (blanks included) or the number does not fit in 64 bits.
std::optional<std::int64_t> ParseInt(std::string_view text);

}  // namespace brinmoor::base
