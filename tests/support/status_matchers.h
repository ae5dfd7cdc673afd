// Matchers that assert the specific error, never only "not ok".
#pragma once

#include <gmock/gmock.h>

#include <string>

#include "base/status.h"

namespace brinmoor::testing {

// The Status (or a Result's status) is OK.
MATCHER(IsOk, "is OK") {
  if constexpr (requires { arg.status(); }) {
    *result_listener << "error: " << arg.status().text();
    return arg.ok();
  } else {
    *result_listener << "error: " << arg.text();
    return arg.ok();
  }
}

// The Status is an error of the kind `kind` points to (kinds are compared by address, so the
// matcher keeps the pointer, never a copy).
MATCHER_P(StatusIsKind, kind, "is an error of kind " + std::string(kind->name)) {
  const Status& s = [&]() -> const Status& {
    if constexpr (requires { arg.status(); })
      return arg.status();
    else
      return arg;
  }();
  *result_listener << (s.ok() ? std::string("OK") : "error: " + s.text());
  return s.Is(*kind);
}

// The Status (or a Result's status) is an error of `kind`.
inline auto StatusIs(const ErrorKind& kind) {
  return StatusIsKind(&kind);
}

// The Status is an error whose text is exactly `text`.
MATCHER_P(HasErrorText, text, "is an error with the text \"" + std::string(text) + "\"") {
  const Status& s = [&]() -> const Status& {
    if constexpr (requires { arg.status(); })
      return arg.status();
    else
      return arg;
  }();
  *result_listener << (s.ok() ? std::string("OK") : "error: " + s.text());
  return !s.ok() && s.text() == text;
}

}  // namespace brinmoor::testing
