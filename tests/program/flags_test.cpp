/*
 * Runs argument lists through ParseFlags and compares the outcome with tables. Accepted rows check
 * both the port and the tray choice, so a row that sets one flag also shows that the other keeps
 * its default. Refused rows check the error text, which names the flag and, where there is one,
 * the value.
 */
#include "program/flags.h"

#include <gtest/gtest.h>

#include "support/status_matchers.h"

namespace brinmoor::program {
namespace {

using testing::HasErrorText;
using testing::IsOk;

TEST(Flags, AcceptsEveryWayOfWritingThem) {
  // The rows about stopping put the undefined "-bogus" behind the point where parsing must end.
  // Reading it would fail the whole list, so success proves that it was left alone.
  struct Row {
    const char* name;
    std::vector<std::string> args;
    std::int64_t port;
    bool skipTray;
  } rows[] = {
      {"nothing", {}, 6080, false},
      {"equals sign", {"-port=7000"}, 7000, false},
      {"next argument", {"-port", "7001"}, 7001, false},
      {"two dashes", {"--port=7002", "--skipTray"}, 7002, true},
      {"negative value as next argument", {"-port", "-5"}, -5, false},
      {"boolean alone", {"-skipTray"}, 6080, true},
      {"boolean false", {"-skipTray=false"}, 6080, false},
      {"boolean spellings", {"-skipTray=T", "-skipTray=0", "-skipTray=TRUE"}, 6080, true},
      {"last one wins", {"-port=1", "-port=2"}, 2, false},
      {"stops at the first non-flag", {"-port=1", "rest", "-bogus"}, 1, false},
      {"stops after a double dash", {"--", "-bogus"}, 6080, false},
      {"a lone dash is not a flag", {"-", "-bogus"}, 6080, false},
      {"boolean takes no next argument", {"-skipTray", "false", "-bogus"}, 6080, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Result<CommandLine> line = ParseFlags(row.args);
    // The lines below dereference the result, so a row that does not parse ends the test here.
    ASSERT_THAT(line, IsOk());
    EXPECT_EQ(line->flagPort, row.port);
    EXPECT_EQ(line->flagSkipTray, row.skipTray);
  }
}

// An empty value and a missing one differ: "-port=" is a parse error with empty quotes, a bare
// "-port" lacks its argument.
TEST(Flags, RefusesWhatDoesNotParse) {
  struct Row {
    std::vector<std::string> args;
    const char* error;
  } rows[] = {
      {{"-nope"}, "flag provided but not defined: -nope"},
      {{"-h"}, "flag provided but not defined: -h"},
      {{"-Port=1"}, "flag provided but not defined: -Port"},
      {{"-port=abc"}, "invalid value \"abc\" for flag -port: parse error"},
      {{"-port="}, "invalid value \"\" for flag -port: parse error"},
      {{"-port=99999999999999999999"},
       "invalid value \"99999999999999999999\" for flag -port: parse error"},
      {{"-port"}, "flag needs an argument: -port"},
      {{"-skipTray=maybe"}, "invalid value \"maybe\" for flag -skipTray: parse error"},
      {{"---port=1"}, "bad flag syntax: ---port=1"},
      {{"-=1"}, "bad flag syntax: -=1"},
      {{"-skipTray", "-port=1", "-x"}, "flag provided but not defined: -x"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.args.front());
    EXPECT_THAT(ParseFlags(row.args), HasErrorText(row.error));
  }
}

}  // namespace
}  // namespace brinmoor::program
