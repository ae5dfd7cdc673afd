// The settings file's JSON text. Decoding turns every number into a double, as the settings
// object keeps them. Encoding writes the file's layout: keys in ascending byte order, one member
// per line, four blanks per nesting level, "{}" and "[]" for empty containers, no line end after
// the last brace; "<", ">" and "&" in texts as \u escapes; doubles in their shortest form that
// reads back the same (30, not 30.0; 1e+21 and 1e-7 beyond the plain range).
//
// Pure functions of their arguments; any thread.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/status.h"

namespace brinmoor::config {

// Decodes a settings file's bytes, which must hold one JSON object. The error's text is the
// decoder's message.
Result<nlohmann::json> DecodeSettings(std::string_view bytes);

// Decodes any JSON text, numbers kept as the decoder reads them.
Result<nlohmann::json> DecodeJson(std::string_view text);

// Encodes `value` in the file's layout. Fails for what JSON cannot hold (NaN, infinities,
// binary values).
Result<std::string> EncodeSettings(const nlohmann::json& value);

// The message of a decoding or conversion failure, without the library's bracketed tag.
std::string DecoderMessage(const nlohmann::json::exception& e);

}  // namespace brinmoor::config
