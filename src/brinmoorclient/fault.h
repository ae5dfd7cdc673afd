// What went wrong with a request to the server, in the few kinds a person can act on: the
// address names no known host, nothing listens there, the server did not answer in time, it
// speaks plain http where https was asked for, it refused the credentials, or what answered is
// not this kind of server. The web interface words each with a hint; the engine tells from it
// that a profile's server cannot be reached.
//
// Values; safe from any thread.
#pragma once

#include "base/status.h"

namespace brinmoor::brinmoorclient {

enum class Fault {
  kNone,                // success
  kUnknownHost,         // the name does not resolve
  kNothingListening,    // the connection was refused
  kTimedOut,            // no answer in time
  kNotHttps,            // a TLS handshake met something else (https to an http server)
  kRefusedCredentials,  // 401 or 403
  kNotThisServer,       // an answer that is not the server's interface (404 at its root, bad JSON)
  kNoAnswer,            // the connection closed without an answer, or broke during it
  kBadAddress,          // the address cannot be used as it stands
  kServerError,         // the server answered with a failure of its own (5xx)
  kOther,
};

Fault FaultOf(const Status& error);

// Whether the fault means that the server cannot be used now: it cannot be reached, does not
// answer, or refuses the credentials (a failure of one file, a 5xx, is not).
bool IsUnreachable(Fault fault);

}  // namespace brinmoor::brinmoorclient
