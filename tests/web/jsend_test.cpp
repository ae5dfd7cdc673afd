// The JSend writer on its own: what no handler of the program sends (failures, "fail") but
// the envelope must still write right, and the escapes that keep answers from being read as
// markup.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "fail/fail.h"
#include "web/jsend_writer.h"

namespace brinmoor::web {
namespace {

// Rows run through one loop, each into its own response, so no header or body carries over. The
// envelope's status picks the HTTP code: success gives 200, fail 400 and error 500.
TEST(Jsend, StatusCodesFailuresAndTheirMessage) {
  const Status plain = Status::Error("disk full");
  // The pair shows how the failures list treats different errors: one made from a Fail is written
  // with its message and data, while a plain one becomes {}, so "disk full" must not reach the
  // client.
  const Status failed = fail::Fail{"bad item", R"({"path":"/a"})"}.ToStatus();
  struct Row {
    const char* name;
    jsend envelope;
    int code;
    std::string body;
  };
  // Unset data and an empty message are left out, but an empty array counts as data and is written
  // as []. An empty message is replaced by a general one only when failures are present.
  const Row rows[] = {
      {"success without data", {kSuccess, std::nullopt, "", {}}, 200, R"({"status":"success"})"},
      {"fail", {kFailStatus, std::nullopt, "no", {}}, 400, R"({"status":"fail","message":"no"})"},
      {"error with data",
       {kError, app::json::Json::array(), "broken", {}},
       500,
       R"({"status":"error","data":[],"message":"broken"})"},
      {"failures without a message",
       {kFailStatus, std::nullopt, "", {failed, plain}},
       400,
       R"({"status":"fail","message":"One or more item has failed. Check the individual )"
       R"(failures for details.","failures":[{"message":"bad item","data":{"path":"/a"}},{}]})"},
      {"failures keep a message",
       {kFailStatus, std::nullopt, "mine", {failed}},
       400,
       R"({"status":"fail","message":"mine","failures":[{"message":"bad item","data":)"
       R"({"path":"/a"}}]})"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    httplib::Response response;
    respondJsend(response, row.envelope);
    EXPECT_EQ(response.status, row.code);
    EXPECT_EQ(response.body, row.body);
    EXPECT_EQ(response.get_header_value("Content-Type"), "application/json");
    EXPECT_EQ(response.get_header_value("Cache-Control"), "no-cache");
  }
}

TEST(Jsend, TextsCannotBeReadAsMarkup) {
  httplib::Response response;
  respondJsend(response, jsend{kSuccess, app::json::Json("<script>&\xE2\x80\xA8"), "", {}});
  EXPECT_EQ(response.body, R"({"status":"success","data":"\u003cscript\u003e\u0026\u2028"})");
}

TEST(Jsend, ErrHandledAnswersOnlyErrors) {
  httplib::Response untouched;
  // A default Status is no error: false tells the caller to go on, with the body still unwritten.
  EXPECT_FALSE(errHandled(Status(), untouched));
  EXPECT_TRUE(untouched.body.empty());

  httplib::Response answered;
  EXPECT_TRUE(errHandled(Status::Error("Invalid path!"), answered));
  EXPECT_EQ(answered.status, 500);
  EXPECT_EQ(answered.body, R"({"status":"error","message":"Invalid path!"})");
}

}  // namespace
}  // namespace brinmoor::web
