// The stand-in server's command line: --root DIR --listen HOST:PORT --user NAME
// --password-file FILE [--faults]. The password is only ever read from the file.
#pragma once

#include <string>
#include <vector>

#include "util/status.h"

namespace brinmoor::devserver {

struct Options {
  std::string root;
  std::string host;
  int port = 0;
  std::string user;
  std::string password;
  bool faults = false;
};

// The usage line printed with every command-line error.
extern const char* const kUsage;

// Reads the arguments (without the program name) and the password file.
Result<Options> ParseOptions(const std::vector<std::string>& args);

}  // namespace brinmoor::devserver
