/*
 * Reads the arguments from left to right into a CommandLine that starts with the defaults. A
 * repeated flag overwrites its earlier value, and the first error ends the parse without a partial
 * result.
 */
#include "program/flags.h"

#include <optional>

#include "base/number_text.h"
#include "base/text.h"

namespace brinmoor::program {
namespace {

Status invalidValue(std::string_view value, std::string_view name) {
  return Status::Error("invalid value \"" + std::string(value) + "\" for flag -" +
                       std::string(name) + ": parse error");
}

}  // namespace

Result<CommandLine> ParseFlags(const std::vector<std::string>& args) {
  CommandLine line;
  for (std::size_t i = 0; i < args.size();) {
    std::string_view arg = args[i];
    if (arg.size() < 2 || arg.front() != '-') break;
    std::size_t dashes = arg[1] == '-' ? 2 : 1;
    // Checked before the name is cut out, since the empty name left by "--" would be reported as
    // bad syntax.
    if (arg == "--") break;
    std::string_view name = arg.substr(dashes);
    if (name.empty() || name.front() == '-' || name.front() == '=') {
      return Status::Error("bad flag syntax: " + std::string(arg));
    }
    ++i;
    std::optional<std::string_view> value;
    if (std::size_t eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    if (name == "skipTray") {
      // The next argument is never taken as the value: "-skipTray false" sets true, and parsing
      // then stops at "false".
      std::optional<bool> parsed = value ? base::ParseBool(*value) : true;
      if (!parsed) return invalidValue(*value, name);
      line.flagSkipTray = *parsed;
    } else if (name == "port") {
      if (!value) {
        if (i == args.size()) return Status::Error("flag needs an argument: -port");
        // Taken even when it starts with a dash, so in "-port -skipTray" the second word is parsed
        // as the port's value.
        value = args[i++];
      }
      std::optional<std::int64_t> parsed = base::ParseInt(*value);
      if (!parsed) return invalidValue(*value, name);
      line.flagPort = *parsed;
    } else {
      return Status::Error("flag provided but not defined: -" + std::string(name));
    }
  }
  return line;
}

std::string UsageText(std::string_view programPath) {
  return "Usage of " + std::string(programPath) +
         ":\n"
         "  -port=6080: Default Port to host brinmoor-sync webserver on.\n"
         "  -skipTray=false: Whether or not to skip starting the system tray.\n";
}

}  // namespace brinmoor::program
