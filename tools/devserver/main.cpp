// brinmoor-devserver: serves a folder through the Brinmoor server's REST interface, for tests
// and demonstrations (server.h). Prints its address on standard output once it listens, then
// serves until it gets SIGINT or SIGTERM.
#include <signal.h>
#include <sodium.h>

#include <cstdio>
#include <iostream>
#include <thread>

#include "options.h"
#include "server.h"

int main(int argc, char** argv) {
  using namespace brinmoor::devserver;
  std::vector<std::string> args(argv + 1, argv + argc);
  brinmoor::Result<Options> options = ParseOptions(args);
  if (!options) {
    std::cerr << "brinmoor-devserver: " << options.status().text() << "\n" << kUsage << "\n";
    return 2;
  }
  if (sodium_init() < 0) {
    std::cerr << "brinmoor-devserver: libsodium failed to start\n";
    return 1;
  }
  // The signals are taken by one waiting thread, so the server stops from an ordinary thread.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  Server server(*options);
  int port = server.Bind();
  if (port < 0) {
    std::cerr << "brinmoor-devserver: cannot listen on " << options->host << ":" << options->port
              << "\n";
    return 1;
  }
  std::cout << "http://" << options->host << ":" << port << std::endl;

  std::thread stopper([&] {
    int sig = 0;
    sigwait(&stopSignals, &sig);
    server.Stop();
  });
  bool served = server.Listen();
  // Listen ends only through Stop, or on a failure; wake the stopper in the second case.
  pthread_kill(stopper.native_handle(), SIGTERM);
  stopper.join();
  return served ? 0 : 1;
}
