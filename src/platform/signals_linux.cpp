/*
 * Turns SIGINT and SIGTERM into ordinary calls of a callback on one detached thread, where no
 * signal handler's limits apply.
 */
#include <pthread.h>
#include <signal.h>

#include <thread>
#include <utility>

#include "platform/signals.h"

namespace brinmoor::platform {
namespace {

sigset_t terminationSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

void BlockTerminationSignals() {
  sigset_t set = terminationSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void WatchTerminationSignals(std::function<void()> onSignal) {
  std::thread([onSignal = std::move(onSignal)] {
    sigset_t set = terminationSignals();
    for (;;) {
      int received = 0;
      // While onSignal runs nothing is waiting, so a further signal stays pending until the next
      // sigwait.
      if (sigwait(&set, &received) == 0) onSignal();
    }
  }).detach();
}

}  // namespace brinmoor::platform
