/*
 * Turns the argument list into a filled Options, or into the first error met. The loop takes the
 * flags in the order given and parses only the zone; the checks for missing flags, the split of
 * host and port and the reading of the password file follow once all flags are known. The flags
 * may therefore come in any order.
 */
#include "options.h"

#include <filesystem>
#include <fstream>
#include <sstream>

namespace brinmoor::devserver {

const char* const kUsage =
    "usage: brinmoor-devserver --root DIR --listen 127.0.0.1:PORT --user NAME "
    "--password-file FILE [--faults] [--fractions] [--zone +HH:MM]";

Result<Options> ParseOptions(const std::vector<std::string>& args) {
  Options o;
  std::string listen, passwordFile;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Moves i on to the value, so the loop's own step then lands on the next flag: for --root at
    // index 0, i becomes 1 here and 2 in the loop.
    auto value = [&](std::string& out) -> Status {
      if (i + 1 >= args.size()) return Status::Error("flag needs a value: " + a);
      out = args[++i];
      return Status();
    };
    Status s;
    if (a == "--root") {
      s = value(o.root);
    } else if (a == "--listen") {
      s = value(listen);
    } else if (a == "--user") {
      s = value(o.user);
    } else if (a == "--password-file") {
      s = value(passwordFile);
    } else if (a == "--faults") {
      o.faults = true;
    } else if (a == "--fractions") {
      o.times.fractions = true;
    } else if (a == "--zone") {
      std::string zone;
      s = value(zone);
      if (s.ok()) {
        Result<int> offset = ParseZone(zone);
        if (offset) {
          o.times.offsetSeconds = *offset;
        } else {
          s = offset.status();
        }
      }
    } else if (a == "--password") {
      s = Status::Error("the password is read from --password-file, never from the command line");
    } else {
      s = Status::Error("unknown argument: " + a);
    }
    if (!s) return s;
  }
  // A flag given with an empty value counts as missing too.
  if (o.root.empty()) return Status::Error("missing --root");
  if (listen.empty()) return Status::Error("missing --listen");
  if (o.user.empty()) return Status::Error("missing --user");
  if (passwordFile.empty()) return Status::Error("missing --password-file");

  std::error_code ec;
  if (!std::filesystem::is_directory(o.root, ec)) {
    return Status::Error("--root is not a folder: " + o.root);
  }
  std::size_t colon = listen.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == listen.size()) {
    return Status::Error("--listen wants HOST:PORT, not " + listen);
  }
  o.host = listen.substr(0, colon);
  std::string port = listen.substr(colon + 1);
  // The length and digit tests come first, so stoi sees at most 99999 and cannot throw. Port 0
  // passes; Server::Bind takes it as a request for a free port.
  if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos ||
      std::stoi(port) > 65535) {
    return Status::Error("--listen has a bad port: " + port);
  }
  o.port = std::stoi(port);

  std::ifstream in(passwordFile, std::ios::binary);
  if (!in) return Status::Error("cannot read the password file " + passwordFile);
  // Only the first line counts. getline drops the line feed, and the next line drops the carriage
  // return of a CRLF file.
  std::getline(in, o.password);
  if (!o.password.empty() && o.password.back() == '\r') o.password.pop_back();
  if (o.password.empty()) return Status::Error("the password file is empty: " + passwordFile);
  return o;
}

}  // namespace brinmoor::devserver
