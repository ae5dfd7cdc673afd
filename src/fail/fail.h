// Fail: an error value with a message and data. An envelope's "failures" list carries one per
// failed item; an input that cannot be decoded becomes one, with the input as its data. As an
// error (ToStatus) its text is its message.
//
// Values; safe from any thread.
#pragma once

#include <optional>
#include <string>

#include "base/status.h"

namespace brinmoor::fail {

// The kind of every Status that carries a Fail in its details.
inline constexpr ErrorKind kFail{"fail"};

struct Fail {
  std::string Message;              // "message", left out when empty
  std::optional<std::string> Data;  // "data" as JSON text, left out when absent

  // The message.
  const std::string& Error() const { return Message; }

  // The Fail as a Status of kind kFail: its text the message, this value its details.
  Status ToStatus() const;

  // The JSON form: an object with "message" and "data", each left out when empty or absent.
  // Data that is not valid JSON is written as a JSON text holding it.
  std::string ToJson() const;
};

// A Fail whose message is `err`'s text and whose data is `dataJson` (JSON text).
Fail NewFromErr(const Status& err, std::optional<std::string> dataJson);

// The Fail that `err` carries, or null for any other error and for success.
const Fail* AsFail(const Status& err);

}  // namespace brinmoor::fail
