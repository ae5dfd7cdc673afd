// BMError, the error value of an unsuccessful server answer, and the not-found test.
//
// Values; safe from any thread.
#pragma once

#include <string>

#include "base/status.h"

namespace brinmoor::brinmoorclient {

// The kind of every Status that carries a BMError in its details.
inline constexpr ErrorKind kBMError{"unsuccessful server answer"};

struct BMError {
  std::string url;     // the full request URL
  std::string status;  // the envelope's status, or the one derived from the HTTP code
  int statusCode = 0;  // the HTTP status code
  std::string message;

  // "Request %s failed with a status of %d.  Message: %s" (url, statusCode, message).
  std::string Error() const;

  // The error as a Status of kind kBMError, its text Error(), this value as its details.
  Status ToStatus() const;
};

// The BMError that `err` carries, or null for any other error and for success.
const BMError* AsBMError(const Status& err);

// True exactly when `err` is a BMError whose statusCode is 404.
bool IsNotFound(const Status& err);

}  // namespace brinmoor::brinmoorclient
