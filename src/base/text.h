// Small checks on texts that user input goes through.
#pragma once

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>

namespace brinmoor::base {

// Whether the text is empty once white space (blanks, tabs, line ends, vertical tabs and form
// feeds) is trimmed from both ends.
inline bool IsBlank(std::string_view text) {
  return text.find_first_not_of(" \t\n\r\v\f") == std::string_view::npos;
}

// Whether two texts are equal when ASCII letters are compared without regard to case.
inline bool EqualNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// A control byte: 0x00 to 0x1F, or 0x7F.
inline bool IsControlByte(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte < 0x20 || byte == 0x7f;
}

// Whether the text holds a control byte. No path the program takes in may hold one: a NUL ends
// the name where the system reads it, and the others are never meant.
inline bool HasControlByte(std::string_view text) {
  return std::any_of(text.begin(), text.end(), IsControlByte);
}

// The backslash escape that JSON and C share for a quote, a backslash, a line feed, a carriage
// return or a tab ("\\n" for a line feed); empty for any other character.
inline std::string_view ShortEscape(char c) {
  switch (c) {
    case '"':
      return "\\\"";
    case '\\':
      return "\\\\";
    case '\n':
      return "\\n";
    case '\r':
      return "\\r";
    case '\t':
      return "\\t";
    default:
      return {};
  }
}

// The text with each control byte written as a \u escape ("nu\u0000l.txt"), for messages.
inline std::string EscapeControlBytes(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (char c : text) {
    if (IsControlByte(c)) {
      const auto byte = static_cast<unsigned char>(c);
      out += "\\u00";
      out += kHex[byte >> 4];
      out += kHex[byte & 0xf];
    } else {
      out += c;
    }
  }
  return out;
}

// The text with the characters that HTML gives a meaning ("<", ">", "&", '"' and "'") written
// as character references, so it can stand in an element or an attribute value.
inline std::string EscapeHtml(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// A boolean written as a flag or setting may be written: "1", "t", "T", "TRUE", "true", "True"
// and "0", "f", "F", "FALSE", "false", "False". Nothing for any other text.
inline std::optional<bool> ParseBool(std::string_view text) {
  for (std::string_view yes : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (text == yes) return true;
  }
  for (std::string_view no : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (text == no) return false;
  }
  return std::nullopt;
}

}  // namespace brinmoor::base
