// The program's folder picker against a server of the test's own that answers like an
// attacker: each answer that cannot be used comes back to the page as an error naming what was
// wrong with it, never as "An internal error occurred", and the program goes on serving.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "service_fixture.h"
#include "support/loopback_server.h"

namespace brinmoor::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

class HostileServer : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    if (HasFatalFailure()) return;
    StartProgram();
  }
};

std::string success(const std::string& data) {
  return R"({"status":"success","data":)" + data + "}";
}

TEST_F(HostileServer, AnswersThatCannotBeUsedAreReportedWithTheirReason) {
  std::string manyEmpty = "[{}";
  for (int i = 0; i < 400000; ++i) manyEmpty += ",{}";
  manyEmpty += "]";
  struct Row {
    const char* name;
    std::string listing;  // the answer for the folder's entries
    std::string reason;
  } rows[] = {
      {"a listing beyond what its entries may take", success(manyEmpty),
       "its entries take more than 48 MiB"},
      {"nested without end", success(std::string(50000, '[') + std::string(50000, ']')),
       "it is nested deeper than 64 levels"},
      {"malformed", R"({"status":"success","data":[{"name":)", "it is not JSON: "},
      {"a size that is a text", success(R"([{"name":"a","size":"big"}])"),
       "json: cannot unmarshal string into field Property.size of type int64"},
      {"entries that are numbers", success("[1,2,3]"),
       "json: cannot unmarshal number into Property"},
  };
  LoopbackServer server([&](httplib::Server& s) {
    s.Get(R"(/v1/properties/file/(\d+)(/?))", [&](const httplib::Request& req,
                                                  httplib::Response& res) {
      const std::size_t row = std::stoul(req.matches[1]);
      if (req.matches[2].length() == 0) {
        res.set_content(success(R"({"name":")" + std::to_string(row) + R"(","url":"/v1/file/)" +
                                std::to_string(row) + R"(","isDir":true})"),
                        "application/json");
      } else {
        res.set_content(rows[row].listing, "application/json");
      }
    });
  });
  Json client{{"url", server.url()}, {"user", "u"}, {"password", "p"}, {"token", ""}};
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(rows[i].name);
    HttpAnswer answer =
        Get("/remote/", Json{{"dirPath", "/v1/file/" + std::to_string(i)}, {"client", client}});
    Json body = Body(answer);
    ASSERT_TRUE(body.is_object()) << answer.body << answer.error;
    // The user reads what is wrong in plain words; the server's fault itself is in the details.
    EXPECT_EQ(body.value("status", ""), "fail");
    const std::string message = body.value("message", "");
    EXPECT_THAT(message, HasSubstr("This address does not answer like a server of this kind"));
    EXPECT_THAT(message, Not(HasSubstr("internal error")));
    ASSERT_TRUE(body.contains("data") && body["data"].is_object()) << answer.body;
    EXPECT_THAT(body["data"].value("details", ""),
                HasSubstr("/v1/properties/file/" + std::to_string(i) +
                          "/ is not usable: " + rows[i].reason));
  }
  EXPECT_EQ(Call("GET", "/profile/").status, 200) << "the program still serves";
}

}  // namespace
}  // namespace brinmoor::testing
