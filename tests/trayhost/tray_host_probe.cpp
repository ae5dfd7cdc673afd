// The Linux host in a process of its own, as the program runs it: EnterLoop on the main
// thread, SetURL and Exit from another. The tests drive it through its standard input, one
// command a line ("url TEXT" calls SetURL, "exit" calls Exit), and read one line a loop on
// its standard output: "url: set" once SetURL has returned, and "loop N: ok" or
// "loop N: error: TEXT" when a loop has ended.
//
// Usage: tray_host_probe [--loops N] [--bad-icon] [--print-locale]; the last prints
// "locale: NAME", the process's locale after each loop. Between loops it calls SetURL with
// "http://localhost:1/late", which must have no effect. Exits 0 when every loop returned OK,
// 3 otherwise.
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "test_icon.h"
#include "trayhost/tray_host.h"

namespace trayhost = brinmoor::trayhost;

int main(int argc, char** argv) {
  int loops = 1;
  bool printLocale = false;
  std::vector<unsigned char> icon = trayhost::testing::TestIcon(32, 0xff2080e0);
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--loops") == 0 && i + 1 < argc) loops = std::atoi(argv[++i]);
    if (std::strcmp(argv[i], "--bad-icon") == 0) icon = {'n', 'o', 'p', 'e'};
    if (std::strcmp(argv[i], "--print-locale") == 0) printLocale = true;
  }
  std::thread commands([] {
    std::string line;
    while (std::getline(std::cin, line)) {
      if (line.rfind("url ", 0) == 0) {
        trayhost::SetURL(line.substr(4));
        std::printf("url: set\n");
        std::fflush(stdout);
      }
      if (line == "exit") trayhost::Exit();
    }
  });
  commands.detach();

  bool allOk = true;
  for (int loop = 1; loop <= loops; ++loop) {
    if (loop > 1) trayhost::SetURL("http://localhost:1/late");
    brinmoor::Status status = trayhost::EnterLoop("Brinmoor-Sync", icon);
    if (status.ok()) {
      std::printf("loop %d: ok\n", loop);
    } else {
      std::printf("loop %d: error: %s\n", loop, status.text().c_str());
      allOk = false;
    }
    if (printLocale) std::printf("locale: %s\n", std::setlocale(LC_ALL, nullptr));
    std::fflush(stdout);
  }
  return allOk ? 0 : 3;
}
