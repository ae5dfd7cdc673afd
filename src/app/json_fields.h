// Reading records from JSON the forgiving way the program's inputs and stored records are read:
// member names are matched to a record's keys without regard to letter case (the last matching
// member wins), members the record does not have are ignored, and an absent or null member
// leaves the field as it was, so an absent key differs from an empty text.
//
// Include only from .cpp files: this header brings in nlohmann/json.hpp.
//
// Pure functions over values; any thread.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"

namespace brinmoor::app::json {

using Json = nlohmann::ordered_json;

// Parses `text` as one JSON value; the error is the decoder's message.
Result<Json> Parse(std::string_view text);

// Fails unless `value` is an object or null (null decodes into nothing).
Status ExpectObject(const Json& value, std::string_view what);

// The member of `object` whose name equals `key` ignoring ASCII letter case (the last one when
// several do), or null.
const Json* Member(const Json& object, std::string_view key);
Json* Member(Json& object, std::string_view key);

// Field readers. Each fails, naming the key, when the member has the wrong type.
Status Read(const Json& object, std::string_view key, std::string& into);
Status Read(const Json& object, std::string_view key, std::optional<std::string>& into);
Status Read(const Json& object, std::string_view key, int& into);
Status Read(const Json& object, std::string_view key, std::int64_t& into);
Status Read(const Json& object, std::string_view key, bool& into);
// A list of texts; null elements read as empty texts.
Status Read(const Json& object, std::string_view key,
            std::optional<std::vector<std::string>>& into);

// Compact JSON text; bytes that are not UTF-8 are replaced, never an error.
std::string Dump(const Json& value);

}  // namespace brinmoor::app::json
