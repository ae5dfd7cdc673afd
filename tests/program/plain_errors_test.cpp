// The plain words for the common connect mistakes, each with its hint, the raw cause kept.
#include "app/plain_errors.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "brinmoorclient/curl_handles.h"
#include "brinmoorclient/error.h"
#include "brinmoorclient/jsend.h"

namespace brinmoor::app {
namespace {

using ::testing::StartsWith;

// A failed transfer as the client reports it: its text and the library's code (see curl.h).
Status transport(int code, std::string text) {
  // The code travels beside the text, as the library's own number: 6 is a host that does not
  // resolve, 7 a failed connection, 28 a time-out, 35 a failed TLS handshake.
  return Status::Error(brinmoorclient::kTransportError, std::move(text), code);
}

// The hint depends on the address as well as on the error. A blank address and an unknown host
// both carry code 6, yet the first is told to enter an address and the second that the name is
// unknown.
TEST(PlainErrors, CommonMistakesGetAHint) {
  // These two differ in the HTTP status that decides the hint: 401 blames the credentials, 404 the
  // kind of server.
  brinmoorclient::BMError refused{"http://s/v1/auth/token/", "fail", 401, "Invalid user"};
  brinmoorclient::BMError notHere{"http://s/v1/file/", "fail", 404, "Not Found"};
  struct Row {
    const char* name;
    std::string url;
    Status error;
    std::string message;  // the beginning of it
  } rows[] = {
      {"a blank address", " ", transport(6, "Could not resolve host: v1"),
       "Enter the server's address"},
      {"no scheme", "localhost:8080", transport(1, "Protocol \"localhost\" not supported"),
       "Add http:// or https:// in front of the address"},
      {"a name without a scheme", "server/files", Status::Error("first path segment in URL"),
       "Add http:// or https:// in front of the address"},
      {"unknown host", "http://nosuch.invalid", transport(6, "Could not resolve host"),
       "No server of this name is known"},
      {"nothing listening", "http://127.0.0.1:1", transport(7, "Couldn't connect to server"),
       "Nothing answers at this address"},
      {"time-out", "http://127.0.0.1:8", transport(28, "Operation timed out"),
       "The server did not answer in time"},
      {"https against http", "https://127.0.0.1:8", transport(35, "wrong version number"),
       "This server does not speak https: try http://"},
      {"refused credentials", "http://s", refused.ToStatus(),
       "The server refused this user name or password"},
      {"not this kind of server", "http://s", notHere.ToStatus(),
       "This address does not answer like a server of this kind"},
      {"an answer that is not JSON", "http://s",
       Status::Error(brinmoorclient::kDecodeError, "[json.exception.parse_error.101]"),
       "This address does not answer like a server of this kind"},
      {"a cause kept inside another error", "http://127.0.0.1:1",
       Status::Error(kGenericError, "Error accessing the remote sync path: x",
                     transport(7, "Couldn't connect to server")),
       "Nothing answers at this address"},
      {"anything else keeps its own words", "http://s", Status::Error("Disk full"), "Disk full"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // In the wrapped row the outer text only says what was being done; the hint must come from the
    // connection error kept inside it.
    PlainError plain = Explain(row.error, row.url);
    EXPECT_THAT(plain.message, StartsWith(row.message));
    // Both sides start from the same error, so this ties the details to RawCause rather than to a
    // fixed text.
    EXPECT_EQ(plain.details, RawCause(row.error).text()) << "the raw cause stays";
  }
  // Surrounding spaces and an upper-case scheme are no reason for a complaint; nullopt means there
  // is none.
  EXPECT_EQ(CheckServerAddress(" HTTPS://server:8080 "), std::nullopt);
}

}  // namespace
}  // namespace brinmoor::app
