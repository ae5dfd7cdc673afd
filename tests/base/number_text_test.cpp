/*
 * Feeds ParseInt one table of texts, each paired with the number wanted or with nullopt for a
 * refusal.
 */
#include "base/number_text.h"

#include <gtest/gtest.h>

#include <limits>

namespace brinmoor::base {
namespace {

TEST(NumberText, ParseIntTakesTheWholeTextOrNothing) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  // The rows at the 64-bit limits set the last value taken beside the first refused:
  // 9223372036854775807 parses and 9223372036854775808 does not, so overflow must give nullopt,
  // not a wrapped or clamped number.
  struct Row {
    const char* text;
    std::optional<std::int64_t> want;
  } rows[] = {
      {"0", 0},
      {"6080", 6080},
      {"+6080", 6080},
      {"-15", -15},
      {"007", 7},
      {"9223372036854775807", kMax},
      {"-9223372036854775808", kMin},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"+-5", std::nullopt},
      {"++5", std::nullopt},
      {" 5", std::nullopt},
      {"5 ", std::nullopt},
      {"5x", std::nullopt},
      {"1.5", std::nullopt},
      {"1e3", std::nullopt},
      {"0x10", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(ParseInt(row.text), row.want);
  }
}

}  // namespace
}  // namespace brinmoor::base
