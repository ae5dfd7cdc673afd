#include "program/halt.h"

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <utility>

#include "platform/process_exit.h"
#include "util/timer.h"

namespace brinmoor::program {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kStepCount = 4;

struct Halting {
  std::mutex mu;
  std::array<std::function<void()>, kStepCount> steps;  // Guarded by mu.
  bool begun = false;                                   // Guarded by mu.
};

// Never destroyed: halt may run while the process's static objects are being torn down.
Halting& halting() {
  static auto* state = new Halting;
  return *state;
}

// Set on the thread that runs the closing steps, so that a step which halts in turn ends the
// process instead of waiting for itself.
thread_local bool closingHere = false;

[[noreturn]] void waitForTheEnd() {
  std::mutex mu;
  std::condition_variable never;
  std::unique_lock lock(mu);
  for (;;) never.wait(lock);
}

void finish(const std::string& msg) {
  std::string line = msg + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  std::array<std::function<void()>, kStepCount> steps;
  {
    std::lock_guard lock(halting().mu);
    steps.swap(halting().steps);
  }
  closingHere = true;
  for (std::function<void()>& close : steps) {
    if (close) close();
  }
  platform::EndProcess(1, "");
}

}  // namespace

void SetClosingStep(ClosingStep which, std::function<void()> close) {
  std::lock_guard lock(halting().mu);
  halting().steps[static_cast<std::size_t>(which)] = std::move(close);
}

void halt(std::string_view msg) {
  if (closingHere) platform::EndProcess(1, "");
  bool first = false;
  {
    std::lock_guard lock(halting().mu);
    first = !std::exchange(halting().begun, true);
  }
  if (first) util::Timers::Shared().After(1s, [text = std::string(msg)] { finish(text); });
  waitForTheEnd();
}

}  // namespace brinmoor::program
