#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string>

#include "platform/process_exit.h"

namespace brinmoor::platform {

void EndProcess(int status, std::string_view message) {
  // Never unlocked: whoever holds it ends the process; everyone after it waits for that.
  static std::mutex ending;
  ending.lock();
  if (!message.empty()) {
    std::string line(message);
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  std::_Exit(status);
}

}  // namespace brinmoor::platform
