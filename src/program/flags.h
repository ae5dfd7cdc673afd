// The program's command line: the flags `port` (an integer, default 6080) and `skipTray` (a
// boolean, default false). A flag is written with one or two dashes; the integer's value follows
// an equals sign or comes as the next argument; the boolean stands alone for true or takes its
// value after an equals sign. Parsing stops at the first argument that is not a flag, or after
// "--"; what follows is left alone.
//
// Pure functions; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"

namespace brinmoor::program {

struct CommandLine {
  std::int64_t flagPort = 6080;
  bool flagSkipTray = false;
};

// Parses the arguments after the program's name. The error says what was wrong (an undefined
// flag, a value that does not parse, a missing value, a malformed flag); the program shows the
// usage text instead.
Result<CommandLine> ParseFlags(const std::vector<std::string>& args);

// "Usage of PROGRAM:" and one line per flag in name order, each ending with a line end.
std::string UsageText(std::string_view programPath);

}  // namespace brinmoor::program
