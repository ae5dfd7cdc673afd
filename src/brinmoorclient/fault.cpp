/*
 * Sorts a Status into one Fault, first by its kind and then by the number it carries: the HTTP
 * code of a BMError, or the CURLcode inside a transport error. IsUnreachable then splits the
 * faults into those that rule out the server and the rest.
 */
#include "brinmoorclient/fault.h"

#include "brinmoorclient/curl_handles.h"
#include "brinmoorclient/error.h"
#include "brinmoorclient/jsend.h"

namespace brinmoor::brinmoorclient {

Fault FaultOf(const Status& error) {
  if (error.ok()) return Fault::kNone;
  if (const BMError* answer = AsBMError(error)) {
    if (answer->statusCode == 401 || answer->statusCode == 403) return Fault::kRefusedCredentials;
    if (answer->statusCode >= 500) return Fault::kServerError;
    if (answer->statusCode == 404 || answer->statusCode == 405) return Fault::kNotThisServer;
    // Other codes end here, such as 409, or a 200 whose envelope did not say "success".
    return Fault::kOther;
  }
  if (error.Is(kDecodeError)) return Fault::kNotThisServer;
  if (!error.Is(kTransportError)) return Fault::kOther;
  // The details must be read as int, the type CurlStatus stores; a transport error without them
  // counts as no answer.
  const int* code = error.details<int>();
  if (code == nullptr) return Fault::kNoAnswer;
  switch (static_cast<CURLcode>(*code)) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return Fault::kUnknownHost;
    case CURLE_COULDNT_CONNECT:
      return Fault::kNothingListening;
    case CURLE_OPERATION_TIMEDOUT:
      return Fault::kTimedOut;
    case CURLE_SSL_CONNECT_ERROR:
      return Fault::kNotHttps;
    case CURLE_GOT_NOTHING:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_PARTIAL_FILE:
      return Fault::kNoAnswer;
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
      return Fault::kBadAddress;
    default:
      return Fault::kOther;
  }
}

bool IsUnreachable(Fault fault) {
  switch (fault) {
    case Fault::kUnknownHost:
    case Fault::kNothingListening:
    case Fault::kTimedOut:
    case Fault::kNotHttps:
    case Fault::kRefusedCredentials:
    case Fault::kNotThisServer:
    case Fault::kNoAnswer:
    case Fault::kBadAddress:
      return true;
    // Covers kNone, kServerError and kOther, so a 503 does not mark the server as unreachable.
    default:
      return false;
  }
}

}  // namespace brinmoor::brinmoorclient
