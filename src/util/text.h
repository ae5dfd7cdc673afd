// Small checks on texts that user input goes through.
#pragma once

#include <string_view>

namespace brinmoor::util {

// Whether the text is empty once white space (blanks, tabs, line ends, vertical tabs and form
// feeds) is trimmed from both ends.
inline bool IsBlank(std::string_view text) {
  return text.find_first_not_of(" \t\n\r\v\f") == std::string_view::npos;
}

}  // namespace brinmoor::util
