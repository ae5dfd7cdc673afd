// The JSON form of the profile record and its credentials, as the web interface sends and
// receives it: the keys in the record's order, absent credentials and an absent ignore list as
// null. Reading matches keys without regard to letter case and leaves absent fields as they were
// (json_fields.h).
//
// Include only from .cpp files: this header brings in nlohmann/json.hpp.
//
// Pure functions over values; any thread.
#pragma once

#include <optional>

#include "app/json_fields.h"
#include "app/profile_store.h"
#include "base/status.h"

namespace brinmoor::app {

json::Json ClientJson(const std::optional<client>& credentials);
json::Json ProfileJson(const profileStore& record);

// Fills `into` from `value` (an object, or null for nothing).
Status DecodeClient(const json::Json& value, std::optional<client>& into);
Status DecodeProfile(const json::Json& value, profileStore& into);

}  // namespace brinmoor::app
