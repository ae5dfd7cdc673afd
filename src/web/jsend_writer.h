// JSend answers of the local web interface: the envelope, its writing (respondJsend) and the
// answer to a handler's error (errHandled). "success" goes out with HTTP 200, "fail" with 400,
// "error" with 500.
//
// Private to the web module. Include only from .cpp files: it brings in nlohmann/json.hpp.
//
// Threading: the functions touch only the response and the envelope given to them.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "app/json_fields.h"
#include "base/status.h"
#include "web/http_types.h"

namespace brinmoor::web {

inline constexpr const char* kSuccess = "success";
inline constexpr const char* kFailStatus = "fail";
inline constexpr const char* kError = "error";

struct jsend {
  std::string Status;                      // "status", always written
  std::optional<app::json::Json> Data;     // "data", left out when absent (null is written)
  std::string Message;                     // "message", left out when empty
  std::vector<brinmoor::Status> Failures;  // "failures", left out when empty
};

// The envelope as compact JSON text: "<", ">" and "&" inside texts are written as Unicode
// escapes (so are U+2028 and U+2029), and bytes that are not UTF-8 are replaced. A Fail in the
// failures is written as its JSON form, any other error as an empty object. Fails only when the
// envelope cannot be encoded.
Result<std::string> EncodeJsend(const jsend& envelope);

// Writes the headers "Cache-Control: no-cache" and "Content-Type: application/json", the status
// code chosen by the envelope's Status and the encoded envelope. Failures without a message get
// "One or more item has failed. Check the individual failures for details." An envelope that
// cannot be encoded is replaced by an "error" one with "An internal error occurred, and we'll
// look into it.", the status code still following the envelope passed in.
void respondJsend(httplib::Response& w, jsend response);

// When `err` is an error, answers an "error" envelope with its text as the message and returns
// true (a "fail" envelope, HTTP 400, for an error of kind kInvalidInput); an error about one
// field of the input (InputField details) names it as "data": {"field": "<name>"}. Otherwise
// writes nothing and returns false.
bool errHandled(const brinmoor::Status& err, httplib::Response& w);

}  // namespace brinmoor::web
