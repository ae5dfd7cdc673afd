/*
 * Converts settings between JSON text and values. Writing is a recursive walk in append, which
 * adds to one output string and passes the depth down for indentation; EncodeSettings starts it
 * and drops the partial text when an element cannot be written. Reading is left to the JSON
 * library, with its exceptions turned into Status errors. The two decoders differ in numbers:
 * DecodeSettings makes each one a double, while DecodeJson keeps integers as integers.
 */
#include "config/settings_json.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <system_error>

#include "base/text.h"

namespace brinmoor::config {
namespace {

using nlohmann::json;

constexpr std::string_view kIndent = "    ";
constexpr char kHex[] = "0123456789abcdef";

void appendUnicodeEscape(unsigned code, std::string& out) {
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(code >> shift) & 0xF];
}

bool isContinuation(unsigned char c) {
  return (c & 0xC0) == 0x80;
}

// The length of the well-formed UTF-8 sequence at s[i] (a byte of 0x80 or above), or 0 when the
// bytes there are not one.
std::size_t sequenceLength(std::string_view s, std::size_t i) {
  // Past the end this gives 0, which is no continuation byte, so a sequence cut off by the end of
  // the text fails the checks without a read beyond it.
  auto at = [&](std::size_t k) -> unsigned char {
    return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0;
  };
  unsigned char lead = at(0);
  unsigned char second = at(1);
  std::size_t length;
  // Four lead bytes narrow the range of the second byte: after E0 and F0 it shuts out overlong
  // forms such as E0 80 80, after ED surrogates, and after F4 values above U+10FFFF.
  bool secondOk;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    secondOk = isContinuation(second);
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0)
      secondOk = second >= 0xA0 && second <= 0xBF;
    else if (lead == 0xED)
      secondOk = second >= 0x80 && second <= 0x9F;
    else
      secondOk = isContinuation(second);
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0)
      secondOk = second >= 0x90 && second <= 0xBF;
    else if (lead == 0xF4)
      secondOk = second >= 0x80 && second <= 0x8F;
    else
      secondOk = isContinuation(second);
  } else {
    // Reached by stray continuation bytes, by C0 and C1, which could only begin overlong forms,
    // and by F5 and above.
    return 0;
  }
  if (!secondOk) return 0;
  for (std::size_t k = 2; k < length; ++k) {
    if (!isContinuation(at(k))) return 0;
  }
  return length;
}

// Texts are written so that the file can be pasted into a web page safely: "<", ">" and "&"
// become escapes, and bytes that are not UTF-8 become the replacement character.
void appendString(std::string_view s, std::string& out) {
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      std::size_t length = sequenceLength(s, i);
      if (length == 0) {
        appendUnicodeEscape(0xFFFD, out);
        ++i;
      } else {
        out.append(s.substr(i, length));
        i += length;
      }
      continue;
    }
    if (std::string_view escape = base::ShortEscape(static_cast<char>(c)); !escape.empty()) {
      out += escape;
    } else if (c < 0x20 || c == '<' || c == '>' || c == '&') {
      appendUnicodeEscape(c, out);
    } else {
      out += static_cast<char>(c);
    }
    ++i;
  }
  out += '"';
}

// The shortest text that reads back as the same double: plain decimals for magnitudes from 1e-6
// up to 1e21, exponent form beyond, with a one-digit negative exponent kept short (1e-7).
Status appendDouble(double d, std::string& out) {
  // JSON has no form for NaN or infinity, so either one ends the whole encoding with an error.
  if (std::isnan(d)) return Status::Error("json: unsupported value: NaN");
  if (std::isinf(d))
    return Status::Error(d > 0 ? "json: unsupported value: +Inf" : "json: unsupported value: -Inf");
  double magnitude = std::fabs(d);
  // Zero is below 1e-6 too but is excluded, so that it is written as 0 and not as 0e+00.
  bool exponent = magnitude != 0 && (magnitude < 1e-6 || magnitude >= 1e21);
  char buffer[64];
  std::to_chars_result r =
      std::to_chars(buffer, buffer + sizeof buffer, d,
                    exponent ? std::chars_format::scientific : std::chars_format::fixed);
  std::string text(buffer, r.ptr);
  std::size_t n = text.size();
  // to_chars gives an exponent at least two digits. 1e-07 loses its zero here and becomes 1e-7,
  // while 1e-10 and 1e+21 stay as they are.
  if (exponent && n >= 4 && text[n - 4] == 'e' && text[n - 3] == '-' && text[n - 2] == '0') {
    text.erase(n - 2, 1);
  }
  out += text;
  return {};
}

void appendIndent(int depth, std::string& out) {
  out += '\n';
  for (int i = 0; i < depth; ++i) out += kIndent;
}

// Elements stand on lines of their own at depth + 1, and the closing bracket returns to depth: for
// a list inside the outermost object, the key is indented by four spaces, the elements by eight
// and the list's closing bracket by four.
Status append(const json& value, int depth, std::string& out) {
  switch (value.type()) {
    case json::value_t::null:
      out += "null";
      return {};
    case json::value_t::boolean:
      out += value.get<bool>() ? "true" : "false";
      return {};
    case json::value_t::number_integer:
      // Integers bypass appendDouble, so values above 2^53 keep all their digits.
      out += std::to_string(value.get<std::int64_t>());
      return {};
    case json::value_t::number_unsigned:
      out += std::to_string(value.get<std::uint64_t>());
      return {};
    case json::value_t::number_float:
      return appendDouble(value.get<double>(), out);
    case json::value_t::string:
      appendString(value.get_ref<const std::string&>(), out);
      return {};
    case json::value_t::array: {
      if (value.empty()) {
        out += "[]";
        return {};
      }
      out += '[';
      bool first = true;
      for (const json& element : value) {
        if (!first) out += ',';
        first = false;
        appendIndent(depth + 1, out);
        if (Status s = append(element, depth + 1, out); !s.ok()) return s;
      }
      appendIndent(depth, out);
      out += ']';
      return {};
    }
    case json::value_t::object: {
      if (value.empty()) {
        out += "{}";
        return {};
      }
      out += '{';
      bool first = true;
      // The object's map keeps its keys in ascending byte order already.
      for (const auto& [key, member] : value.items()) {
        if (!first) out += ',';
        first = false;
        appendIndent(depth + 1, out);
        appendString(key, out);
        out += ": ";
        if (Status s = append(member, depth + 1, out); !s.ok()) return s;
      }
      appendIndent(depth, out);
      out += '}';
      return {};
    }
    // Reached by the library's binary and discarded kinds, which have no JSON text.
    default:
      return Status::Error(std::string("json: unsupported type: ") + value.type_name());
  }
}

}  // namespace

std::string DecoderMessage(const nlohmann::json::exception& e) {
  std::string_view text = e.what();
  // The library's messages begin with an identifier such as [json.exception.parse_error.101]. Only
  // that prefix is cut; a text of another shape passes unchanged.
  if (!text.empty() && text.front() == '[') {
    std::size_t end = text.find("] ");
    if (end != std::string_view::npos) text.remove_prefix(end + 2);
  }
  return std::string(text);
}

Result<json> DecodeJson(std::string_view text) {
  try {
    return json::parse(text.begin(), text.end());
  } catch (const json::exception& e) {
    return Status::Error(DecoderMessage(e));
  }
}

Result<json> DecodeSettings(std::string_view bytes) {
  json parsed;
  try {
    parsed =
        json::parse(bytes.begin(), bytes.end(), [](int, json::parse_event_t event, json& value) {
          // The callback sees nested numbers as well. A whole number above 2^53 may be rounded:
          // 9007199254740993 becomes 9007199254740992. A smaller one such as 5 becomes 5.0, which
          // appendDouble writes as 5 again.
          if (event == json::parse_event_t::value && value.is_number()) {
            value = value.get<double>();
          }
          return true;
        });
  } catch (const json::exception& e) {
    return Status::Error(DecoderMessage(e));
  }
  // A file holding only null has no settings in it.
  if (parsed.is_null()) return json::object();
  // A list or a bare value is refused, since Cfg finds its settings by key. An empty file does not
  // get this far, because parsing it throws.
  if (!parsed.is_object()) {
    return Status::Error(std::string("cannot read ") + parsed.type_name() +
                         " as an object of settings");
  }
  return parsed;
}

Result<std::string> EncodeSettings(const json& value) {
  std::string out;
  if (Status s = append(value, 0, out); !s.ok()) return s;
  return out;
}

}  // namespace brinmoor::config
