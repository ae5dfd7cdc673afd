// Waiting for something another thread or process brings about, without betting on time.
#pragma once

#include <chrono>
#include <functional>

namespace brinmoor::testing {

// Polls `condition`, `pause` apart, until it holds (true) or `deadline` has passed (false). The
// deadline is an upper bound only: a condition that holds early ends the wait at once.
bool Eventually(const std::function<bool()>& condition,
                std::chrono::milliseconds deadline = std::chrono::seconds(30),
                std::chrono::milliseconds pause = std::chrono::milliseconds(10));

}  // namespace brinmoor::testing
