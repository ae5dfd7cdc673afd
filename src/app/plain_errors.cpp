/*
 * Chooses one sentence for a failed request and keeps the raw text beside it. Explain first
 * unwraps the error with RawCause, then lets CheckServerAddress judge the address, and only when
 * that finds nothing wrong does it choose by the fault the client library reports. The helpers
 * work on copies, so the caller's address is never altered.
 */
#include "app/plain_errors.h"

#include <algorithm>
#include <cctype>

#include "brinmoorclient/fault.h"
#include "base/text.h"

namespace brinmoor::app {
namespace {

std::string trimmed(const std::string& text) {
  const std::size_t first = text.find_first_not_of(" \t\n\r\v\f");
  // A text of white space alone must return here, since substr throws when its start is npos.
  if (first == std::string::npos) return std::string();
  return text.substr(first, text.find_last_not_of(" \t\n\r\v\f") - first + 1);
}

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

}  // namespace

// Follows the details inward until a Status holds no further Status. The result may be `error`
// itself, so it must not be used after `error` is gone.
const Status& RawCause(const Status& error) {
  const Status* cause = &error;
  while (const Status* inner = cause->details<Status>()) cause = inner;
  return *cause;
}

std::optional<std::string> CheckServerAddress(const std::string& url) {
  if (base::IsBlank(url)) return "Enter the server's address, for example http://server:8080";
  const std::string address = lower(trimmed(url));
  if (!address.starts_with("http://") && !address.starts_with("https://")) {
    return "Add http:// or https:// in front of the address";
  }
  return std::nullopt;
}

PlainError Explain(const Status& error, const std::string& url) {
  const Status& cause = RawCause(error);
  // Both fields start as the cause's text, so each return below has its details filled, and a
  // fault without a sentence of its own still has a message.
  PlainError plain{cause.text(), cause.text()};
  if (!url.empty()) {
    if (std::optional<std::string> wrong = CheckServerAddress(url)) {
      plain.message = *wrong;
      return plain;
    }
  }
  const bool https = lower(url).starts_with("https://");
  switch (brinmoorclient::FaultOf(cause)) {
    case brinmoorclient::Fault::kUnknownHost:
      plain.message = "No server of this name is known: check the address for typing mistakes";
      break;
    case brinmoorclient::Fault::kNothingListening:
      plain.message =
          "Nothing answers at this address: check the port, and that the server is running";
      break;
    case brinmoorclient::Fault::kTimedOut:
      plain.message =
          "The server did not answer in time: check the address, or try again when the server "
          "is less busy";
      break;
    case brinmoorclient::Fault::kNotHttps:
      plain.message = https ? "This server does not speak https: try http:// in front instead"
                            : "The secure connection failed: check the address and the server's "
                              "certificate";
      break;
    case brinmoorclient::Fault::kRefusedCredentials:
      plain.message = "The server refused this user name or password";
      break;
    case brinmoorclient::Fault::kNotThisServer:
      plain.message =
          "This address does not answer like a server of this kind: check the address and its "
          "port";
      break;
    case brinmoorclient::Fault::kNoAnswer:
      plain.message =
          "The server closed the connection without an answer: check that the address is the "
          "server's, and that it is running";
      break;
    case brinmoorclient::Fault::kBadAddress:
      plain.message = "This is not a usable server address: write it like http://server:8080";
      break;
    case brinmoorclient::Fault::kServerError:
      plain.message = "The server failed to handle the request: see its own log";
      break;
    // These keep the cause's own text. As there is no default, a compiler that checks switches
    // over enums can point out a Fault value added later.
    case brinmoorclient::Fault::kNone:
    case brinmoorclient::Fault::kOther:
      break;
  }
  return plain;
}

}  // namespace brinmoor::app
