// Waiting for something another thread or process brings about, without betting on time.
//
// Every test that waits goes through Eventually. Its deadline is an upper bound only: a condition
// that holds early ends the wait at once, so a generous deadline costs nothing on a fast machine
// and keeps a slow or loaded one from failing a test that would pass. A wait that runs out says
// what it last saw.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <concepts>
#include <functional>
#include <sstream>
#include <string>
#include <type_traits>

namespace brinmoor::testing {

// How long a test waits for anything that should come about by itself.
inline constexpr std::chrono::milliseconds kPatience = std::chrono::seconds(60);

// Calls `check` until it succeeds or `deadline` has passed; the failure carries the message of the
// last check and how long the wait lasted.
::testing::AssertionResult PollUntil(const std::function<::testing::AssertionResult()>& check,
                                     std::chrono::milliseconds deadline);

// Waits until `condition` holds. The condition answers bool, or an AssertionResult whose
// failure message tells what it saw.
template <class Condition>
requires(std::invocable<Condition&>)::testing::AssertionResult
    Eventually(Condition&& condition, std::chrono::milliseconds deadline = kPatience) {
  using Answer = std::decay_t<std::invoke_result_t<Condition&>>;
  if constexpr (std::same_as<Answer, ::testing::AssertionResult>) {
    return PollUntil([&] { return condition(); }, deadline);
  } else {
    return PollUntil(
        [&]() -> ::testing::AssertionResult {
          if (condition()) return ::testing::AssertionSuccess();
          return ::testing::AssertionFailure() << "the condition still does not hold";
        },
        deadline);
  }
}

// Waits until the value that `value` reads matches `matcher`; a failure prints the last value.
template <class Value, class Matcher>
requires(std::invocable<Value&> &&
         !std::convertible_to<Matcher, std::chrono::milliseconds>)::testing::AssertionResult
    Eventually(Value&& value, const Matcher& matcher,
               std::chrono::milliseconds deadline = kPatience) {
  using Seen = std::decay_t<std::invoke_result_t<Value&>>;
  const ::testing::Matcher<const Seen&> wanted = ::testing::SafeMatcherCast<const Seen&>(matcher);
  return PollUntil(
      [&]() -> ::testing::AssertionResult {
        const Seen seen = value();
        ::testing::StringMatchResultListener why;
        if (wanted.MatchAndExplain(seen, &why)) return ::testing::AssertionSuccess();
        std::ostringstream text;
        text << "last saw " << ::testing::PrintToString(seen);
        if (!why.str().empty()) text << " (" << why.str() << ")";
        text << ", wanted a value that ";
        wanted.DescribeTo(&text);
        return ::testing::AssertionFailure() << text.str();
      },
      deadline);
}

}  // namespace brinmoor::testing
