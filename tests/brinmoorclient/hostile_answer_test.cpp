// Answers of a hostile server: listings far larger than any real folder, malformed or mistyped
// JSON, nesting without end, values of many megabytes. Each gives an error of kind
// kDecodeError whose text names the request and what was wrong, never a crash or a tree held in
// memory; the envelope's status still decides when only the data is odd.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "brinmoorclient/client.h"
#include "brinmoorclient/error.h"
#include "brinmoorclient/file.h"
#include "brinmoorclient/jsend.h"
#include "brinmoorclient/listing.h"
#include "loopback.h"
#include "support/status_matchers.h"

namespace brinmoor::brinmoorclient {
namespace {

using testing::ClientFor;
using ::testing::HasSubstr;
using testing::IsOk;
using testing::LoopbackServer;
using testing::StatusIs;

// nested(3) gives "[[[]]]". The brackets balance, so the text is valid JSON and only its depth can
// be the reason for a refusal.
std::string nested(std::size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

// `count` entries of `entry`, comma separated.
std::string repeated(const std::string& entry, std::size_t count) {
  std::string out;
  // Room for one comma per entry, a byte more than needed: three "{}" take 8 of the 9 bytes
  // reserved. A count of 0 gives an empty text.
  out.reserve((entry.size() + 1) * count);
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) out += ',';
    out += entry;
  }
  return out;
}

// data is put in as raw JSON, neither quoted nor checked, so that a row can place a value of the
// wrong type or excessive depth there.
std::string success(const std::string& data) {
  return R"({"status":"success","data":)" + data + "}";
}

// A server whose every properties request gets the body of the row it names.
class HostileServer {
 public:
  // The vector is taken by value, so the server answers from its own copy and later changes to the
  // caller's vector do not reach it.
  explicit HostileServer(std::vector<std::string> bodies)
      : bodies_(std::move(bodies)), server_([this](httplib::Server& s) {
          // The slash at the end is optional because listings ask for the folder with it and
          // GetFile asks for the record without it.
          s.Get(R"(/v1/properties/file/(\d+)/?)",
                [this](const httplib::Request& req, httplib::Response& res) {
                  res.set_content(bodies_[std::stoul(req.matches[1])], "application/json");
                });
        }) {}

  std::string url() const { return server_.url(); }

 private:
  // Must stand before server_: it is then filled before the server can take a request and
  // destroyed only after the server is gone.
  std::vector<std::string> bodies_;
  LoopbackServer server_;
};

// Makes the folder record locally. IsDir must be true, or Children would return an empty list
// without asking the server.
File folderAt(const std::shared_ptr<Client>& client, std::size_t row) {
  File folder(client);
  folder.IsDir = true;
  folder.URL = "/v1/file/" + std::to_string(row) + "/";
  return folder;
}

// What a row asks the server for: a folder's listing or one record.
enum class Ask { kListing, kRecord };

// What the client makes of the answer.
enum class Outcome {
  kUnusable,  // an error of kind kDecodeError whose text ends in the row's reason
  kRefused,   // the server's refusal, with the row's message
  kEntries,   // a success, with the row's number of entries
};

struct Answer {
  const char* name;
  Ask ask;
  std::string body;
  Outcome outcome;
  std::string reason;       // kUnusable: part of the error text; kRefused: the message
  std::size_t entries = 0;  // kEntries
};

std::vector<Answer> hostileAnswers() {
  using enum Ask;
  using enum Outcome;
  return {
      // Each empty record costs a whole record in memory for three bytes of answer.
      {"empty records beyond the budget", kListing, success("[" + repeated("{}", 400000) + "]"),
       kUnusable, "its entries take more than 48 MiB"},
      {"one name of megabytes", kListing,
       success(R"([{"name":")" + std::string(1 << 20, 'n') + "\"}]"), kUnusable,
       "it holds a value longer than 64 KiB"},
      {"a number of megabytes", kListing, success("[{\"size\":" + std::string(1 << 20, '7') + "}]"),
       kUnusable, "it holds a value longer than 64 KiB"},
      {"nested without end", kListing, success("[" + nested(100000) + "]"), kUnusable,
       "it is nested deeper than 64 levels"},
      {"brackets inside names are only text", kListing,
       success(R"([{"name":")" + std::string(100, '[') + R"("},{"name":7}])"), kUnusable,
       "json: cannot unmarshal number into field Property.name of type string"},
      {"cut off", kListing, R"({"status":"success","data":[{"name":"a"},)", kUnusable,
       "it is not JSON: "},
      {"garbage", kListing, "<html>502 Bad Gateway</html>", kUnusable, "it is not JSON: "},
      {"trailing garbage", kListing, success("[]") + "}", kUnusable, "it is not JSON: "},
      {"data an object", kListing, success(R"({"name":"x"})"), kUnusable,
       "json: cannot unmarshal object into a list of Property"},
      {"data a text", kListing, success(R"("x")"), kUnusable,
       "json: cannot unmarshal string into a list of Property"},
      {"an entry a number", kListing, success(R"([{"name":"a"},7])"), kUnusable,
       "json: cannot unmarshal number into Property"},
      {"an entry null", kListing, success("[null]"), kUnusable,
       "json: cannot unmarshal null into Property"},
      {"size a text", kListing, success(R"([{"size":"big"}])"), kUnusable,
       "json: cannot unmarshal string into field Property.size of type int64"},
      {"size a fraction", kListing, success(R"([{"size":1.5}])"), kUnusable,
       "json: cannot unmarshal number into field Property.size of type int64"},
      {"size beyond int64", kListing, success(R"([{"size":18446744073709551615}])"), kUnusable,
       "json: cannot unmarshal number into field Property.size of type int64"},
      {"isDir a text", kListing, success(R"([{"isDir":"yes"}])"), kUnusable,
       "json: cannot unmarshal string into field Property.isDir of type bool"},
      {"permissions a list", kListing, success(R"([{"permissions":[]}])"), kUnusable,
       "json: cannot unmarshal array into field Property.permissions of type Permission"},
      {"an owner a number", kListing, success(R"([{"permissions":{"owner":1}}])"), kUnusable,
       "json: cannot unmarshal number into field Permission.owner of type string"},
      {"status a number", kListing, R"({"status":1,"data":[]})", kUnusable,
       "json: cannot unmarshal number into field jsend.status of type string"},
      {"failures an object", kListing, R"({"status":"success","data":[],"failures":{}})", kUnusable,
       "json: cannot unmarshal object into field jsend.failures of type list"},
      {"the envelope a list", kListing, "[1,2]", kUnusable,
       "json: cannot unmarshal array into jsend"},
      {"no data", kListing, R"({"status":"success"})", kUnusable,
       "json: the listing answer holds no data"},
      // The envelope's status decides when only the data is odd.
      {"a refusal with mistyped data", kListing,
       R"({"data":{"x":1},"status":"fail","message":"no"})", kRefused, "no"},
      {"a refusal after entries", kListing,
       R"({"data":[{"name":"a"}],"status":"error","message":"no"})", kRefused, "no"},
      {"null data is an empty folder", kListing, success("null"), kEntries, "", 0},
      {"unknown members of any depth are passed over", kListing,
       R"({"extra":{"a":[[{"b":1}]]},"status":"success","data":[{"name":"a","more":[1,{"c":2}]}]})",
       kEntries, "", 1},
      {"status after the data", kListing,
       R"({"data":[{"name":"a"},{"name":"b"}],"status":"success"})", kEntries, "", 2},
      // Record answers are bounded too.
      {"a record longer than a record can be", kRecord,
       success(R"({"name":"x"})") + std::string(2 << 20, ' '), kUnusable,
       "it is longer than 1 MiB"},
      {"a record nested without end", kRecord, success(nested(100000)), kUnusable,
       "it is nested deeper than 64 levels"},
      {"a record with one name of megabytes", kRecord,
       success(R"({"name":")" + std::string(1 << 19, 'n') + "\"}"), kUnusable,
       "it holds a value longer than 64 KiB"},
      {"a record of garbage", kRecord, "garbage", kUnusable, "[json.exception.parse_error"},
      // The same client is still served once the server answers sensibly.
      {"a sensible listing after all of them", kListing,
       success(R"([{"name":"a","permissions":{"owner":"me"}},{"name":"b"}])"), kEntries, "", 2},
  };
}

TEST(HostileAnswers, EachGivesItsErrorNeverACrashOrAHeldTree) {
  const std::vector<Answer> rows = hostileAnswers();
  std::vector<std::string> bodies;
  for (const Answer& row : rows) bodies.push_back(row.body);
  HostileServer server(bodies);
  auto client = ClientFor(server.url());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Answer& row = rows[i];
    SCOPED_TRACE(row.name);
    const std::string asked = "/v1/properties/file/" + std::to_string(i);
    Status status;
    std::size_t entries = 0;
    if (row.ask == Ask::kListing) {
      Result<std::vector<File>> got = folderAt(client, i).Children();
      status = got.status();
      if (got) entries = got->size();
    } else {
      status = client->GetFile("/v1/file/" + std::to_string(i)).status();
    }
    switch (row.outcome) {
      case Outcome::kUnusable:
        ASSERT_THAT(status, StatusIs(kDecodeError));
        EXPECT_THAT(status.text(), HasSubstr("The server's answer to " + server.url() + asked +
                                             (row.ask == Ask::kListing ? "/" : "") +
                                             " is not usable: " + row.reason));
        break;
      case Outcome::kRefused:
        ASSERT_THAT(status, StatusIs(kBMError));
        EXPECT_EQ(AsBMError(status)->message, row.reason);
        break;
      case Outcome::kEntries:
        ASSERT_THAT(status, IsOk());
        EXPECT_EQ(entries, row.entries);
        break;
    }
  }
  Result<std::vector<File>> last = folderAt(client, rows.size() - 1).Children();
  ASSERT_THAT(last, IsOk());
  ASSERT_EQ(last->size(), 2u);
  EXPECT_EQ((*last)[0].Permissions->Owner, "me");
  EXPECT_FALSE((*last)[1].Permissions.has_value());
}

TEST(HostileAnswers, DecodingAListingKeepsOnlyTheRecords) {
  // The decoder on its own, as a stream gives it the text: fields land in their records, the
  // rest is passed over.
  std::istringstream in(
      R"({"status":"success","message":"m","data":[{"name":"a","url":"/v1/file/a","size":3,)"
      R"("modified":"2015-03-01T10:20:30Z","isDir":true,"permissions":{"owner":"o","public":)"
      R"("p","friend":"f","private":"x","other":1}},{"name":null,"size":null}]})");
  Result<ListingAnswer> got = decodeListing(in, nullptr);
  ASSERT_THAT(got, IsOk());
  EXPECT_EQ(got->envelope.status, "success");
  EXPECT_EQ(got->envelope.message, "m");
  // Checked apart from the entries, because an empty list alone would not tell missing data from
  // an empty folder.
  ASSERT_TRUE(got->hasData);
  ASSERT_EQ(got->entries.size(), 2u);
  const Property& a = got->entries[0];
  EXPECT_EQ(a.Name, "a");
  EXPECT_EQ(a.URL, "/v1/file/a");
  EXPECT_EQ(a.Size, 3);
  EXPECT_EQ(a.Modified, "2015-03-01T10:20:30Z");
  EXPECT_TRUE(a.IsDir);
  // Fatal, as the optional is dereferenced below.
  ASSERT_TRUE(a.Permissions.has_value());
  EXPECT_EQ(a.Permissions->Owner, "o");
  EXPECT_EQ(a.Permissions->Public, "p");
  EXPECT_EQ(a.Permissions->Friend, "f");
  EXPECT_EQ(a.Permissions->Private, "x");
  // Null for a field leaves its default, here an empty text and 0, and is no type error; null in
  // place of a whole entry is one.
  EXPECT_EQ(got->entries[1].Name, "");
  EXPECT_EQ(got->entries[1].Size, 0);
}

}  // namespace
}  // namespace brinmoor::brinmoorclient
