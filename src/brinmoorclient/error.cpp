/*
 * Wraps an unsuccessful answer in a Status that carries the whole BMError, so a caller can
 * recognise it by kind, take the record back out and test its HTTP code.
 */
#include "brinmoorclient/error.h"

namespace brinmoor::brinmoorclient {

std::string BMError::Error() const {
  return "Request " + url + " failed with a status of " + std::to_string(statusCode) +
         ".  Message: " + message;
}

Status BMError::ToStatus() const {
  return Status::Error(kBMError, Error(), *this);
}

const BMError* AsBMError(const Status& err) {
  if (!err.Is(kBMError)) return nullptr;
  return err.details<BMError>();
}

bool IsNotFound(const Status& err) {
  const BMError* e = AsBMError(err);
  return e != nullptr && e->statusCode == 404;
}

}  // namespace brinmoor::brinmoorclient
