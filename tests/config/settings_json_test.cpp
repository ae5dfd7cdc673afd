/*
 * Checks the conversion between settings values and JSON text in each direction separately.
 * EncodeSettings is compared with exact texts for numbers and strings and must refuse values JSON
 * has no form for; DecodeSettings must turn numbers at any depth into doubles and accept a single
 * object or null.
 */
#include "config/settings_json.h"

#include <gtest/gtest.h>

#include <cmath>

#include "support/status_matchers.h"

namespace brinmoor::config {
namespace {

using nlohmann::json;
using testing::HasErrorText;
using testing::IsOk;

TEST(SettingsJson, WritesNumbersAsTheirShortestText) {
  // The rows sit on both sides of the switch to exponent form: 1e20 and 0.000001 are written out,
  // 1e21 and 1e-7 are not. The two integer rows need more digits than a double can hold, so they
  // would change if they were converted to one.
  struct Row {
    json value;
    const char* text;
  } rows[] = {
      {30.0, "30"},
      {-1.5, "-1.5"},
      {0.1, "0.1"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {0.000001, "0.000001"},
      {1e-7, "1e-7"},
      {1.5e-10, "1.5e-10"},
      {1e-100, "1e-100"},
      {123456789.125, "123456789.125"},
      {json(std::int64_t{-9007199254740993}), "-9007199254740993"},
      {json(std::uint64_t{18446744073709551615u}), "18446744073709551615"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    Result<std::string> out = EncodeSettings(row.value);
    ASSERT_THAT(out, IsOk());
    EXPECT_EQ(*out, row.text);
  }
}

TEST(SettingsJson, WritesTextsWithEscapes) {
  struct Row {
    const char* name;
    std::string text;
    const char* encoded;
  } rows[] = {
      {"html characters", "a<b>&c", R"("a\u003cb\u003e\u0026c")"},
      {"quote and backslash", R"(say "hi" \ bye)", R"("say \"hi\" \\ bye")"},
      {"line ends and tab", "a\nb\rc\td", R"("a\nb\rc\td")"},
      {"other control characters", std::string("\x01\x1f", 2), R"("\u0001\u001f")"},
      {"UTF-8 passes through", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
       "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"bytes that are not UTF-8",
       "a\xff"
       "b\xc3",
       R"("a\ufffdb\ufffd")"},
      {"encoded surrogate", "\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Result<std::string> out = EncodeSettings(json(row.text));
    ASSERT_THAT(out, IsOk());
    EXPECT_EQ(*out, row.encoded);
  }
}

TEST(SettingsJson, RefusesValuesJsonCannotHold) {
  // The bad value sits inside a container here and below, so the check has to reach nested values.
  EXPECT_THAT(EncodeSettings(json{{"a", std::nan("")}}),
              HasErrorText("json: unsupported value: NaN"));
  EXPECT_THAT(EncodeSettings(json::array({-HUGE_VAL})),
              HasErrorText("json: unsupported value: -Inf"));
}

TEST(SettingsJson, DecodesNumbersAsDoublesAndOnlyObjects) {
  // "d" is 2^64, one more than the largest unsigned 64-bit integer, yet exact as a double because
  // it is a power of two.
  Result<json> decoded =
      DecodeSettings(R"({"a": 30, "b": [1, {"c": 2}], "d": 18446744073709551616})");
  ASSERT_THAT(decoded, IsOk());
  EXPECT_TRUE((*decoded)["a"].is_number_float());
  EXPECT_TRUE((*decoded)["b"][0].is_number_float());
  EXPECT_TRUE((*decoded)["b"][1]["c"].is_number_float());
  EXPECT_EQ((*decoded)["d"].get<double>(), 18446744073709551616.0);

  // null counts as empty settings, whereas an empty text is an error.
  Result<json> empty = DecodeSettings("null");
  ASSERT_THAT(empty, IsOk());
  EXPECT_EQ(*empty, json::object());

  for (const char* bad : {"", "{", "[1, 2]", "\"text\"", "{\"a\": 1,}", "{} {}"}) {
    SCOPED_TRACE(bad);
    Result<json> failed = DecodeSettings(bad);
    ASSERT_FALSE(failed.ok());
    // rfind from position 0 looks at the start alone: the message must not begin with the JSON
    // library's own exception prefix.
    EXPECT_NE(failed.status().text().rfind("[json.exception", 0), 0u) << failed.status().text();
  }
}

}  // namespace
}  // namespace brinmoor::config
