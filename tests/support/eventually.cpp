#include "support/eventually.h"

#include <algorithm>
#include <thread>

namespace brinmoor::testing {

::testing::AssertionResult PollUntil(const std::function<::testing::AssertionResult()>& check,
                                     std::chrono::milliseconds deadline) {
  using Clock = std::chrono::steady_clock;
  // Short pauses first, so a condition about to hold is seen at once; longer ones later, so a
  // long wait does not take the processor from the threads it waits for.
  constexpr std::chrono::milliseconds kLongestPause{20};
  const auto start = Clock::now();
  const auto until = start + deadline;
  std::chrono::milliseconds pause{1};
  for (;;) {
    ::testing::AssertionResult answer = check();
    if (answer) return answer;
    const auto now = Clock::now();
    if (now >= until) {
      const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(now - start);
      return ::testing::AssertionFailure()
             << "after waiting " << waited.count() << " ms: " << answer.message();
    }
    std::this_thread::sleep_for(std::min<Clock::duration>(pause, until - now));
    pause = std::min(pause * 2, kLongestPause);
  }
}

}  // namespace brinmoor::testing
