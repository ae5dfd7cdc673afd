/*
 * Runs Cfg, Load and LoadOrCreate on real files in temporary folders. Settings from a file that
 * already existed are read through getters that fall back to the caller's default and leave the
 * disk alone, whereas in a file LoadOrCreate has just made, a getter also stores the default it
 * returns. Further tests cover the layout Write produces, the error texts, decoding through
 * ValueToType, and a Cfg that takes its values from environment variables. Many checks compare
 * exact file contents or full messages, so a change in spacing or wording fails them.
 */
#include "config/settings_file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <functional>
#include <map>
#include <vector>

#include "platform/os_error.h"
#include "support/status_matchers.h"
#include "support/temp_dir.h"

namespace brinmoor::config {
namespace {

using nlohmann::json;
using testing::HasErrorText;
using testing::IsOk;
using testing::ReadFile;
using ::testing::StartsWith;
using testing::StatusIs;
using testing::TempDir;
using testing::WriteFile;

// Laid out unlike Write's output, with several keys to a line and unsorted, so that a rewrite by a
// getter would show when the file is compared with this text.
constexpr const char* kUserFile = R"({
  "count": 30, "fraction": 30.9, "negative": -1.5, "text": "hello", "flag": true,
  "nothing": null, "list": [1, "two"], "nested": {"a": 1}, "tenth": 0.1
})";

// One getter call with its expected answer, both held as json so that a single table can mix
// numbers, texts, booleans and lists.
struct GetterRow {
  const char* name;
  // The Cfg is passed in rather than captured, because the table is static and outlives the test's
  // object.
  std::function<json(Cfg&)> read;
  json want;
};

// Every getter against every kind it may meet, on a file the user wrote.
const std::vector<GetterRow>& getterRows() {
  // The defaults differ from the stored values wherever the two must be told apart: 7 in an Int
  // row means the fallback was taken. A stored null counts as the wrong kind for the typed
  // getters, but Value hands it back as null instead of its default 5.
  static const std::vector<GetterRow> rows = {
      {"Int of a number", [](Cfg& c) { return c.Int("count", 7); }, 30},
      {"Int truncates a fraction", [](Cfg& c) { return c.Int("fraction", 7); }, 30},
      {"Int truncates toward zero", [](Cfg& c) { return c.Int("negative", 7); }, -1},
      {"Int of a text", [](Cfg& c) { return c.Int("text", 7); }, 7},
      {"Int of null", [](Cfg& c) { return c.Int("nothing", 7); }, 7},
      {"Int of a boolean", [](Cfg& c) { return c.Int("flag", 7); }, 7},
      {"Int of a missing key", [](Cfg& c) { return c.Int("missing", 7); }, 7},
      {"String of a text", [](Cfg& c) { return c.String("text", "d"); }, "hello"},
      {"String of a number", [](Cfg& c) { return c.String("count", "d"); }, "d"},
      {"String of null", [](Cfg& c) { return c.String("nothing", "d"); }, "d"},
      {"Bool of a boolean", [](Cfg& c) { return c.Bool("flag", false); }, true},
      {"Bool of a text", [](Cfg& c) { return c.Bool("text", false); }, false},
      {"Bool of null", [](Cfg& c) { return c.Bool("nothing", true); }, true},
      {"Float of a number", [](Cfg& c) { return c.Float("tenth", 2.5f); }, 0.1f},
      {"Float of a text", [](Cfg& c) { return c.Float("text", 2.5f); }, 2.5f},
      {"Value of null is null", [](Cfg& c) { return c.Value("nothing", 5); }, nullptr},
      {"Value of a list", [](Cfg& c) { return c.Value("list", 5); }, json::array({1.0, "two"})},
      {"Value of an object", [](Cfg& c) { return c.Value("nested", 5); }, json{{"a", 1.0}}},
      {"Value of a missing key", [](Cfg& c) { return c.Value("missing", 5); }, 5},
  };
  return rows;
}

TEST(Settings, GettersTakeTheirKindAndOtherwiseTheDefault) {
  TempDir dir;
  std::string path = dir.Join("settings.json");
  WriteFile(path, kUserFile);
  Result<Cfg> cfg = Load({path});
  ASSERT_THAT(cfg, IsOk());
  for (const GetterRow& row : getterRows()) {
    SCOPED_TRACE(row.name);
    json got = row.read(*cfg);
    // EXPECT_FLOAT_EQ tolerates four units in the last place, so the way 0.1 is rounded on its
    // path to a float doesn't decide the result.
    if (row.want.is_number_float()) {
      EXPECT_FLOAT_EQ(got.get<float>(), row.want.get<float>());
    } else {
      EXPECT_EQ(got, row.want);
    }
  }
  EXPECT_EQ(ReadFile(path), kUserFile) << "a file the user wrote is never rewritten by a read";
}

// Int is expected to clamp: 1e300 can't be converted to 64 bits, so the nearest end of the range
// comes back. 9007199254740992 is 2^53, up to which a double holds every whole number, so it
// survives being read as a double. Float has infinity to offer and gives that instead of a limit.
TEST(Settings, IntKeepsLargeAndOutOfRangeNumbersSafe) {
  TempDir dir;
  std::string path = dir.Join("settings.json");
  WriteFile(path, R"({"big": 1e300, "small": -1e300, "exact": 9007199254740992})");
  Result<Cfg> cfg = Load({path});
  ASSERT_THAT(cfg, IsOk());
  EXPECT_EQ(cfg->Int("big", 0), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(cfg->Int("small", 0), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(cfg->Int("exact", 0), 9007199254740992);
  EXPECT_EQ(cfg->Float("big", 0), std::numeric_limits<float>::infinity());
}

// Unlike Int, IntInRange reports an error for a key that is present with the wrong kind or outside
// the range; the default is for a missing key. A fraction is cut first, so 80.9 passes as 80.
TEST(Settings, IntInRangeRefusesWhatIsNotAWholeNumberInRangeAndWritesNothing) {
  TempDir dir;
  const std::string path = dir.Join("settings.json");
  const std::string text = R"({"port": 6080, "asText": "6080", "zero": 0, "above": 65536,
    "negative": -1, "huge": 9223372036854775807, "fraction": 80.9, "farOut": 1e300,
    "nothing": null, "flag": true, "edge": 65535})";
  WriteFile(path, text);
  struct Row {
    const char* key;
    std::int64_t want;  // -1: refused
  };
  // "zero" and "above" lie one step outside 1 to 65535 and "edge" lies on the limit. "huge" is
  // 2^63-1, which rounds up to 2^63 as a double and then no longer fits std::int64_t.
  const Row rows[] = {
      {"port", 6080},   {"asText", -1}, {"zero", -1},     {"above", -1},
      {"negative", -1}, {"huge", -1},   {"fraction", 80}, {"farOut", -1},
      {"nothing", -1},  {"flag", -1},   {"edge", 65535},  {"missing", 7},
  };
  Result<Cfg> cfg = Load({path});
  ASSERT_THAT(cfg, IsOk());
  for (const Row& row : rows) {
    SCOPED_TRACE(row.key);
    Result<std::int64_t> got = cfg->IntInRange(row.key, 7, 1, 65535);
    // The range starts at 1, so -1 can't be a real answer and is free to mark a refusal.
    if (row.want < 0) {
      EXPECT_THAT(got.status(),
                  HasErrorText("Error processing config file " + path + ": the setting \"" +
                               row.key + "\" must be a whole number from 1 to 65535"));
    } else {
      ASSERT_THAT(got, IsOk());
      EXPECT_EQ(*got, row.want);
    }
  }
  EXPECT_EQ(ReadFile(path), text);

  // A new file takes a default in range, and never one outside it.
  const std::string created = dir.Join("new/settings.json");
  Result<Cfg> fresh = LoadOrCreate({created});
  ASSERT_THAT(fresh, IsOk());
  // The default 0 is itself below the range. Storing it would leave a file that the next run
  // refuses, so the file must still be "{}" after this call.
  EXPECT_THAT(fresh->IntInRange("port", 0, 1, 65535).status(),
              HasErrorText("Error processing config file " + created +
                           ": the setting \"port\" must be a whole number from 1 to 65535"));
  EXPECT_EQ(ReadFile(created), "{}");
  // The refused call left no entry, so the key still counts as missing; now 6080 is returned and
  // stored by the getter alone, without a call to Write.
  ASSERT_THAT(fresh->IntInRange("port", 6080, 1, 65535), IsOk());
  EXPECT_EQ(ReadFile(created), "{\n    \"port\": 6080\n}");
}

// Linux-only: on Windows the profile folder's access list keeps other users out, and permission
// bits mean nothing there.
#ifndef _WIN32
TEST(Settings, ANewFileAndItsFolderAreForTheirOwnerAlone) {
  TempDir dir;
  const std::string path = dir.Join("config/brinmoor-sync/settings.json");
  // Neither config nor brinmoor-sync exists yet, so this call has to make the folders as well as
  // the file.
  ASSERT_THAT(LoadOrCreate({path}), IsOk());
  namespace fs = std::filesystem;
  // The mask keeps the nine read, write and execute bits and ignores others, such as a set-group
  // bit inherited from the parent folder. What is left must be 0600 here and 0700 for the folder.
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(dir.Join("config/brinmoor-sync")).permissions() & fs::perms::all,
            fs::perms::owner_all);
}
#endif

TEST(Settings, FirstRunCreatesTheFileAndWritesEachDefaultInItsKind) {
  TempDir dir;
  std::string path = dir.Join("config/brinmoor-sync/settings.json");
  // Neither candidate exists, so the first one is created, along with its folders.
  Result<Cfg> cfg = LoadOrCreate({path, dir.Join("home/brinmoor-sync/settings.json")});
  ASSERT_THAT(cfg, IsOk());
  EXPECT_EQ(cfg->FileName(), path);
  EXPECT_EQ(ReadFile(path), "{}");

  EXPECT_EQ(cfg->Int("remotePollingSeconds", 30), 30);
  EXPECT_EQ(cfg->Int("port", 6080), 6080);
  // A default of 0 is stored like any other value, not taken for an absent one.
  EXPECT_EQ(cfg->Int("httpTimeoutSeconds", 0), 0);
  // Keys come out sorted, not in the order in which they were asked for.
  EXPECT_EQ(ReadFile(path),
            "{\n"
            "    \"httpTimeoutSeconds\": 0,\n"
            "    \"port\": 6080,\n"
            "    \"remotePollingSeconds\": 30\n"
            "}");

  EXPECT_EQ(cfg->Bool("tray", true), true);
  EXPECT_EQ(cfg->String("name", "a<b>"), "a<b>");
  EXPECT_FLOAT_EQ(cfg->Float("ratio", 0.1f), 0.1f);
  EXPECT_EQ(cfg->Value("extra", json::array({1, "x"})), json::array({1, "x"}));
  // A key of another kind is overwritten with the default in a file made by this run.
  cfg->SetValue("port", "not a number");
  // 6081 rather than the earlier 6080, so that an answer left over from the first read would be
  // noticed.
  EXPECT_EQ(cfg->Int("port", 6081), 6081);
  // 0.1f must be written as 0.1, not with the digits it gains when widened to a double
  // (0.10000000149...).
  EXPECT_EQ(ReadFile(path),
            "{\n"
            "    \"extra\": [\n"
            "        1,\n"
            "        \"x\"\n"
            "    ],\n"
            "    \"httpTimeoutSeconds\": 0,\n"
            "    \"name\": \"a\\u003cb\\u003e\",\n"
            "    \"port\": 6081,\n"
            "    \"ratio\": 0.1,\n"
            "    \"remotePollingSeconds\": 30,\n"
            "    \"tray\": true\n"
            "}");

  // The next run finds the file and leaves it alone.
  std::string before = ReadFile(path);
  Result<Cfg> again = LoadOrCreate({path});
  ASSERT_THAT(again, IsOk());
  EXPECT_EQ(again->Int("port", 1), 6081);
  // "deleted" is absent and "name" holds a text, so both give the default 5, but in contrast to
  // the creating run neither is stored.
  EXPECT_EQ(again->Int("deleted", 5), 5);
  EXPECT_EQ(again->Int("name", 5), 5);
  EXPECT_EQ(ReadFile(path), before);
}

TEST(Settings, WriteLaysOutNestedValuesAndReadsThemBack) {
  TempDir dir;
  std::string path = dir.Join("settings.json");
  // Constructing from a path needs no file; the first Write makes it from empty settings.
  Cfg cfg(path);
  EXPECT_THAT(cfg.Write(), IsOk());
  EXPECT_EQ(ReadFile(path), "{}");

  cfg.SetValue(
      "z", json{{"inner", json::array({json::object(), json::array(), nullptr})}, {"b", false}});
  cfg.SetValue("a&b", 1.0);
  cfg.SetValue("B", "x\"y");
  ASSERT_THAT(cfg.Write(), IsOk());
  // Keys are sorted by byte value, which puts "B" before "a&b". Empty objects and lists stay on
  // one line, and 1.0 is written as 1.
  const char* want =
      "{\n"
      "    \"B\": \"x\\\"y\",\n"
      "    \"a\\u0026b\": 1,\n"
      "    \"z\": {\n"
      "        \"b\": false,\n"
      "        \"inner\": [\n"
      "            {},\n"
      "            [],\n"
      "            null\n"
      "        ]\n"
      "    }\n"
      "}";
  EXPECT_EQ(ReadFile(path), want);

  Cfg back(path);
  ASSERT_THAT(back.Load(), IsOk());
  EXPECT_EQ(back.String("B", ""), "x\"y");
  EXPECT_EQ(back.Int("a&b", 0), 1);
  EXPECT_EQ(back.Value("z", nullptr)["inner"][1], json::array());
  ASSERT_THAT(back.Write(), IsOk());
  EXPECT_EQ(ReadFile(path), want) << "numbers read as doubles are written back as they were";
}

TEST(Settings, SearchTakesTheFirstExistingCandidateAndStopsAtABrokenOne) {
  TempDir dir;
  std::string missing = dir.Join("missing/settings.json");
  // Its parent "plain" is a regular file, so the path can't exist; the search has to pass over it
  // just as it does a missing file.
  std::string underFile = dir.Join("plain/settings.json");
  WriteFile(dir.Join("plain"), "not a folder");
  std::string good = dir.Join("good/settings.json");
  WriteFile(good, R"({"port": 1})");
  std::string later = dir.Join("later/settings.json");
  WriteFile(later, R"({"port": 2})");
  std::string broken = dir.Join("broken/settings.json");
  WriteFile(broken, R"({"port": )");

  Result<Cfg> found = Load({missing, underFile, good, later});
  ASSERT_THAT(found, IsOk());
  EXPECT_EQ(found->FileName(), good);
  EXPECT_EQ(found->Int("port", 0), 1);

  // A candidate that exists but doesn't parse ends the search, although "good" would load. Going
  // on would silently apply settings from a different file.
  Result<Cfg> stopped = Load({missing, broken, good});
  EXPECT_THAT(stopped.status().text(), StartsWith("Error processing config file " + broken + ": "));
  // LoadOrCreate stops as well, and must not replace the broken file with a new one.
  Result<Cfg> stoppedCreating = LoadOrCreate({broken, good});
  EXPECT_THAT(stoppedCreating.status().text(),
              StartsWith("Error processing config file " + broken));
  EXPECT_EQ(ReadFile(broken), R"({"port": )") << "a broken file is left as it was";

  // When no candidate exists, the status is kNotExist, which lets a caller tell this from a file
  // that is there but unusable.
  EXPECT_THAT(Load({missing, dir.Join("other/settings.json")}), StatusIs(platform::kNotExist));
  // An empty path is an error that ends the search, unlike a missing file, so "good" is never
  // reached.
  EXPECT_THAT(Load({missing, "", good}), HasErrorText("No Filename set for Cfg object"));
  std::string folder = dir.Join("folder");
  std::filesystem::create_directories(folder);
  EXPECT_THAT(Load({folder, good}), HasErrorText("read " + folder + ": Is a directory"));
}

TEST(Settings, ReportsItsErrorsWithTheirTexts) {
  TempDir dir;
  std::string notObject = dir.Join("array.json");
  WriteFile(notObject, "[1, 2]");
  WriteFile(dir.Join("file"), "x");
  // "file" is a regular file, so no folder can be made below it and creation must fail at the
  // mkdir step.
  std::string blocked = dir.Join("file/sub/settings.json");
  std::string present = dir.Join("present.json");
  WriteFile(present, R"({"list": [1, 2], "word": "w"})");

  EXPECT_THAT(Cfg().Load(), HasErrorText("No Filename set for Cfg object"));
  EXPECT_THAT(Cfg().Write(), HasErrorText("No FileName set for this config"));
  EXPECT_THAT(Load({notObject}).status().text(),
              StartsWith("Error processing config file " + notObject + ": "));
#ifdef _WIN32
  // The C runtime of Windows words these two errors its own way.
  const std::string notAFolder = "No such file or directory";
  const std::string aFolder = "Permission denied";
#else
  const std::string notAFolder = "Not a directory";
  const std::string aFolder = "Is a directory";
#endif
  // The message names the settings file first and then the folder that could not be made.
  EXPECT_THAT(LoadOrCreate({blocked}),
              HasErrorText("Error processing config file " + blocked + ": mkdir " +
                           dir.Join("file/sub") + ": " + notAFolder));
  EXPECT_THAT(LoadOrCreate({}), HasErrorText("No Filename set for Cfg object"));
  EXPECT_THAT(Cfg(dir.path().string()).Write(),
              HasErrorText("open " + dir.path().string() + ": " + aFolder));

  Result<Cfg> cfg = Load({present});
  ASSERT_THAT(cfg, IsOk());
  int number = 0;
  EXPECT_THAT(cfg->ValueToType("missing", number),
              HasErrorText("Error processing config file " + present + ": Value not found"));
  // The status still matches kNotFound although its text has gained the file's name in front, so
  // callers can test for it without reading the text.
  EXPECT_THAT(cfg->ValueToType("missing", number), StatusIs(kNotFound));
  EXPECT_THAT(cfg->ValueToType("word", number).text(),
              StartsWith("Error processing config file " + present + ": "));
  // NaN has no JSON form, so Write fails, and the last check shows that the failure leaves the old
  // contents whole.
  cfg->SetValue("bad", std::nan(""));
  EXPECT_THAT(cfg->Write(), HasErrorText("Error processing config file " + present +
                                         ": json: unsupported value: NaN"));
  EXPECT_EQ(ReadFile(present), R"({"list": [1, 2], "word": "w"})");
}

// The type of the variable passed in picks the decoding. There is no default to fall back on, so
// every call returns a status.
TEST(Settings, ValueToTypeDecodesIntoTheCallersType) {
  TempDir dir;
  std::string path = dir.Join("settings.json");
  WriteFile(path, R"({"port": 30, "names": ["a", "b"], "limits": {"x": 1.5}})");
  Result<Cfg> cfg = Load({path});
  ASSERT_THAT(cfg, IsOk());
  int port = 0;
  std::vector<std::string> names;
  std::map<std::string, double> limits;
  EXPECT_THAT(cfg->ValueToType("port", port), IsOk());
  EXPECT_THAT(cfg->ValueToType("names", names), IsOk());
  EXPECT_THAT(cfg->ValueToType("limits", limits), IsOk());
  EXPECT_EQ(port, 30);
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(limits, (std::map<std::string, double>{{"x", 1.5}}));
}

// The decoder converted 1e300 into an int without looking (undefined behaviour), and -3e9 into
// an int wrapped around; a number the type asked for cannot hold is refused instead.
TEST(Settings, ValueToTypeRefusesNumbersTheTypeCannotHold) {
  TempDir dir;
  std::string path = dir.Join("settings.json");
  WriteFile(path,
            R"({"big": 1e300, "negative": -3e9, "small": 2.5, "huge": 1e39, "edge": -2147483648})");
  Result<Cfg> cfg = Load({path});
  ASSERT_THAT(cfg, IsOk());
  // The number appears in the message as the encoder writes it, not as the file spells it: -3e9
  // becomes -3000000000 and 1e300 becomes 1e+300.
  auto refusal = [&](const char* number) {
    return "Error processing config file " + path + ": json: the number " + number +
           " does not fit the type asked for";
  };
  int i = 0;
  std::int64_t wide = 0;
  float f = 0;
  EXPECT_THAT(cfg->ValueToType("big", i), HasErrorText(refusal("1e+300")));
  EXPECT_THAT(cfg->ValueToType("big", wide), HasErrorText(refusal("1e+300")));
  EXPECT_THAT(cfg->ValueToType("negative", i), HasErrorText(refusal("-3000000000")));
  // A float ends near 3.4e38, so 1e39 is refused instead of turning into infinity, which is what
  // the Float getter gives for a number too large.
  EXPECT_THAT(cfg->ValueToType("huge", f), HasErrorText(refusal("1e+39")));
  EXPECT_THAT(cfg->ValueToType("negative", wide), IsOk());
  EXPECT_EQ(wide, -3000000000);
  // This is the lowest 32-bit int, so the range check has to include the limit itself.
  EXPECT_THAT(cfg->ValueToType("edge", i), IsOk());
  EXPECT_EQ(i, -2147483648);
  // A fraction doesn't count as a number that fails to fit: 2.5 is cut to 2 for an int and kept
  // for a float.
  EXPECT_THAT(cfg->ValueToType("small", i), IsOk());
  EXPECT_EQ(i, 2);
  EXPECT_THAT(cfg->ValueToType("small", f), IsOk());
  EXPECT_EQ(f, 2.5f);
}

// Sets the variables before each test and removes them after it. The two lists of names must stay
// in step, or a variable would leak into later tests of the same process.
class EnvironmentSettings : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const auto& [name, value] : std::map<std::string, std::string>{{"BMTEST_int", "42"},
                                                                        {"BMTEST_negative", "-7"},
                                                                        {"BMTEST_badint", "4x"},
                                                                        {"BMTEST_bool", "T"},
                                                                        {"BMTEST_badbool", "yes"},
                                                                        {"BMTEST_float", "0.25"},
                                                                        {"BMTEST_list", "[1,2]"},
                                                                        {"BMTEST_text", "plain"},
                                                                        {"BMTEST_empty", ""}}) {
      setenv(name.c_str(), value.c_str(), 1);
    }
  }
  void TearDown() override {
    for (const char* name :
         {"BMTEST_int", "BMTEST_negative", "BMTEST_badint", "BMTEST_bool", "BMTEST_badbool",
          "BMTEST_float", "BMTEST_list", "BMTEST_text", "BMTEST_empty"}) {
      unsetenv(name);
    }
  }
};

TEST_F(EnvironmentSettings, ReadsPrefixedVariablesAndNeverWrites) {
  // The prefix is put before each key, so "int" is looked up as BMTEST_int.
  Cfg cfg = Cfg::FromEnvironment("BMTEST_");
  struct Row {
    const char* name;
    // These lambdas capture the local cfg by reference, which works because the table does not
    // outlive it.
    std::function<json()> read;
    json want;
  } rows[] = {
      {"Int", [&] { return cfg.Int("int", 1); }, 42},
      {"negative Int", [&] { return cfg.Int("negative", 1); }, -7},
      {"Int that does not parse", [&] { return cfg.Int("badint", 1); }, 1},
      {"unset Int", [&] { return cfg.Int("unset", 1); }, 1},
      {"empty Int", [&] { return cfg.Int("empty", 1); }, 1},
      {"Bool", [&] { return cfg.Bool("bool", false); }, true},
      {"Bool that does not parse", [&] { return cfg.Bool("badbool", false); }, false},
      {"Float", [&] { return cfg.Float("float", 1); }, 0.25},
      {"String", [&] { return cfg.String("text", "d"); }, "plain"},
      {"Value is the text itself", [&] { return cfg.Value("list", 1); }, "[1,2]"},
      {"unset Value", [&] { return cfg.Value("unset", 1); }, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The whole text has to parse: "4x" does not give 4, and "yes" is no boolean although "T" is.
    // A variable set to an empty text gives the default, just like an unset one.
    EXPECT_EQ(row.read(), row.want);
  }
  std::vector<int> list;
  // ValueToType parses the text as JSON, so "[1,2]" becomes two ints here, while Value returned
  // the same text unparsed.
  EXPECT_THAT(cfg.ValueToType("list", list), IsOk());
  EXPECT_EQ(list, (std::vector<int>{1, 2}));
  // There is no file to name, which leaves the gap before the colon in the message.
  EXPECT_THAT(cfg.ValueToType("unset", list),
              HasErrorText("Error processing config file : Value not found"));
  EXPECT_THAT(cfg.ValueToType("text", list).text(), StartsWith("Error processing config file : "));

  // A value given to SetValue does not hide the variable: Int still returns 42.
  cfg.SetValue("int", 5);
  EXPECT_EQ(cfg.Int("int", 1), 42);
  // Load and Write succeed here without a file name, whereas a default-constructed Cfg returns an
  // error from both.
  EXPECT_THAT(cfg.Load(), IsOk());
  EXPECT_THAT(cfg.Write(), IsOk());
}

}  // namespace
}  // namespace brinmoor::config
