// Errors in words a person can act on. A failed request to the server (the folder picker's
// connect, a profile that cannot reach its server) becomes one sentence with a hint for the
// common mistakes: an address without http://, an unknown host, nothing listening, no answer in
// time, https asked of an http server, refused credentials, something that is not this kind of
// server. The raw cause stays beside it for the "details" of the page and for the log.
//
// Pure functions; safe from any thread.
#pragma once

#include <optional>
#include <string>

#include "base/status.h"

namespace brinmoor::app {

struct PlainError {
  std::string message;  // the sentence with its hint
  std::string details;  // the raw cause, the library's or the server's text
};

// What is wrong with `url` as an address of a server, before anything is asked of it: empty,
// or without an http:// or https:// in front. None when it looks usable.
std::optional<std::string> CheckServerAddress(const std::string& url);

// The innermost cause that a wrapping error kept in its details (a failed root check keeps the
// server client's error), or `error` itself.
const Status& RawCause(const Status& error);

// The plain words for `error` of a request to the server at `url` (empty when unknown). An
// error that none of the common mistakes explains keeps its own text as the message.
PlainError Explain(const Status& error, const std::string& url = "");

}  // namespace brinmoor::app
