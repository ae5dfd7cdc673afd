// The stand-in server's command line: --root DIR --listen HOST:PORT --user NAME
// --password-file FILE [--faults] [--fractions] [--zone OFFSET]. The password is only ever read
// from the file. --faults switches on the test endpoints (fault rules, request counts);
// --fractions and --zone make the server write its times as some servers do (with the fraction
// of a second, in another zone than Z), for tests of the client.
#pragma once

#include <string>
#include <vector>

#include "base/status.h"
#include "time_style.h"

namespace brinmoor::devserver {

struct Options {
  std::string root;
  std::string host;
  int port = 0;
  std::string user;
  std::string password;
  bool faults = false;
  TimeStyle times;
};

// The usage line printed with every command-line error.
extern const char* const kUsage;

// Reads the arguments (without the program name) and the password file.
Result<Options> ParseOptions(const std::vector<std::string>& args);

}  // namespace brinmoor::devserver
