// Package-internal: the JSend envelope of the server's JSON answers, the decision whether an
// answer is a success (isError), the JSON request routine (doRequest), and the JSON forms of
// the records the client exchanges.
//
// Functions of values; doRequest is safe from any thread, as the Client it is given is.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/status.h"
#include "brinmoorclient/client.h"
#include "brinmoorclient/file.h"
#include "brinmoorclient/token.h"

namespace brinmoor::brinmoorclient {

// The kind of an answer body that is not a JSON envelope, or a data member that does not fit
// the record it is decoded into; the text is the decoder's.
inline constexpr ErrorKind kDecodeError{"answer not decodable"};

struct jsend {
  std::string status;
  std::optional<nlohmann::json> data;  // absent when the answer has none; null kept
  std::string message;
  std::optional<nlohmann::json> failures;  // kept as it came; no caller reads it
};

// Reads an answer body as one envelope; the decoder's error when it is not one.
Result<jsend> parseEnvelope(std::string_view body);

// Success exactly when the envelope's status is "success". Without an envelope one is made
// from the HTTP code: "error" from 500, "fail" from 400, "success" below, with the code's
// reason phrase as message.
Status isError(const std::string& url, long statusCode, const jsend* envelope);

// The kDecodeError of an answer from `url` that cannot be used, naming what was wrong with it.
Status unusableAnswer(const std::string& url, const Status& why);

// The standard reason phrase of an HTTP status code ("Not Found"); empty for an unknown code.
std::string_view reasonPhrase(long statusCode);

// One JSON request: `method` to `path` below the Client's root, `send` (when given) as the
// body, and the answer's data (when asked for and present) into `result`.
Status doRequest(const Client& client, std::string_view method, std::string_view path,
                 const nlohmann::json* send, std::optional<nlohmann::json>* result);

// The records' JSON forms. Decoding fills the members the JSON holds and leaves the others.
Status decodeProperty(const nlohmann::json& j, Property& out);
nlohmann::json encodeToken(const Token& t);
Status decodeToken(const nlohmann::json& j, Token& out);

}  // namespace brinmoor::brinmoorclient
