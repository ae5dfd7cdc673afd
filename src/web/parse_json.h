// Reading a request's JSON input (parseJSON). The input is the body; a GET request without a
// body carries it as its whole query string instead, URL-encoded ("+" reads as a blank, "%2B"
// as a plus). Keys are matched to the record's keys without regard to letter case, keys the
// record lacks are ignored, and absent fields keep their values. An empty input is no error.
//
// Private to the web module. Include only from .cpp files: it brings in nlohmann/json.hpp.
//
// Threading: touches only the request and the record given to it.
#pragma once

#include <optional>
#include <string>

#include "app/json_fields.h"
#include "app/profile_store.h"
#include "base/status.h"
#include "web/http_types.h"

namespace brinmoor::web {

// Input of the folder listings: "dirPath", then "client".
struct dirListInput {
  std::optional<std::string> DirPath;
  std::optional<app::client> Client;
};

// Input of the token request: "name", then "client".
struct tokenInput {
  std::optional<std::string> Name;
  std::optional<app::client> Client;
};

// Input of the log page: "type" (empty for every type), "page" (0 the newest).
struct logInput {
  std::string Type;
  int Page = 0;
};

// The request's input as JSON, or none when it is empty. A query that cannot be percent-decoded
// fails with a Fail holding the decoder's text and the raw query as data; text that is not JSON
// fails with the decoder's message.
Result<std::optional<app::json::Json>> ReadInput(const httplib::Request& r);

Status DecodeInput(const app::json::Json& input, app::profileStore& result);
Status DecodeInput(const app::json::Json& input, dirListInput& result);
Status DecodeInput(const app::json::Json& input, tokenInput& result);
Status DecodeInput(const app::json::Json& input, logInput& result);

// Fills `result` from the request's input.
template <class Record>
Status parseJSON(const httplib::Request& r, Record& result) {
  Result<std::optional<app::json::Json>> input = ReadInput(r);
  if (!input) return input.status();
  if (!*input) return Status();
  return DecodeInput(**input, result);
}

// As parseJSON, for a request that means nothing without its input: an empty one is refused
// (kInvalidInput) at once.
template <class Record>
Status parseRequiredJSON(const httplib::Request& r, Record& result) {
  Result<std::optional<app::json::Json>> input = ReadInput(r);
  if (!input) return input.status();
  if (!*input) return Status::Error(kInvalidInput, "The request needs a JSON body");
  return DecodeInput(**input, result);
}

}  // namespace brinmoor::web
