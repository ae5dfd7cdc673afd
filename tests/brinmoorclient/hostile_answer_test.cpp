// Answers of a hostile server: listings far larger than any real folder, malformed or mistyped
// JSON, nesting without end, values of many megabytes. Each gives an error of kind
// kDecodeError whose text names the request and what was wrong, never a crash or a tree held in
// memory; the envelope's status still decides when only the data is odd.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>
#include <string>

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

TEST(HostileAnswers, ListingsThatCannotBeUsedSayWhy) {
  // The sizes are chosen to break one limit at a time. 400000 empty records are 1.2 MB of text,
  // yet pass 48 MiB once a record takes about 126 bytes. 18446744073709551615 is 2^64 - 1, which
  // fits an unsigned 64-bit number but not int64. The row with 100 brackets inside a name must
  // fail for its second entry, not for depth.
  struct Row {
    const char* name;
    std::string body;
    // Has to begin right where the error text continues after "is not usable: ", since the check
    // below joins the two.
    std::string reason;  // part of the error text
  } rows[] = {
      // Each empty record costs a whole record in memory for three bytes of answer.
      {"empty records beyond the budget", success("[" + repeated("{}", 400000) + "]"),
       "its entries take more than 48 MiB"},
      {"one name of megabytes", success(R"([{"name":")" + std::string(1 << 20, 'n') + "\"}]"),
       "it holds a value longer than 64 KiB"},
      {"a number of megabytes", success("[{\"size\":" + std::string(1 << 20, '7') + "}]"),
       "it holds a value longer than 64 KiB"},
      {"nested without end", success("[" + nested(100000) + "]"),
       "it is nested deeper than 64 levels"},
      {"brackets inside names are only text",
       success(R"([{"name":")" + std::string(100, '[') + R"("},{"name":7}])"),
       "json: cannot unmarshal number into field Property.name of type string"},
      {"cut off", R"({"status":"success","data":[{"name":"a"},)", "it is not JSON: "},
      {"garbage", "<html>502 Bad Gateway</html>", "it is not JSON: "},
      {"trailing garbage", success("[]") + "}", "it is not JSON: "},
      {"data an object", success(R"({"name":"x"})"),
       "json: cannot unmarshal object into a list of Property"},
      {"data a text", success(R"("x")"), "json: cannot unmarshal string into a list of Property"},
      {"an entry a number", success(R"([{"name":"a"},7])"),
       "json: cannot unmarshal number into Property"},
      {"an entry null", success("[null]"), "json: cannot unmarshal null into Property"},
      {"size a text", success(R"([{"size":"big"}])"),
       "json: cannot unmarshal string into field Property.size of type int64"},
      {"size a fraction", success(R"([{"size":1.5}])"),
       "json: cannot unmarshal number into field Property.size of type int64"},
      {"size beyond int64", success(R"([{"size":18446744073709551615}])"),
       "json: cannot unmarshal number into field Property.size of type int64"},
      {"isDir a text", success(R"([{"isDir":"yes"}])"),
       "json: cannot unmarshal string into field Property.isDir of type bool"},
      {"permissions a list", success(R"([{"permissions":[]}])"),
       "json: cannot unmarshal array into field Property.permissions of type Permission"},
      {"an owner a number", success(R"([{"permissions":{"owner":1}}])"),
       "json: cannot unmarshal number into field Permission.owner of type string"},
      {"status a number", R"({"status":1,"data":[]})",
       "json: cannot unmarshal number into field jsend.status of type string"},
      {"failures an object", R"({"status":"success","data":[],"failures":{}})",
       "json: cannot unmarshal object into field jsend.failures of type list"},
      {"the envelope a list", "[1,2]", "json: cannot unmarshal array into jsend"},
      {"no data", R"({"status":"success"})", "json: the listing answer holds no data"},
  };
  std::vector<std::string> bodies;
  // Keeps the order of the rows, so that index i means the same row in the table, in the URL and
  // in the server.
  for (const Row& row : rows) bodies.push_back(row.body);
  HostileServer server(bodies);
  auto client = ClientFor(server.url());
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(rows[i].name);
    Result<std::vector<File>> got = folderAt(client, i).Children();
    ASSERT_THAT(got, StatusIs(kDecodeError));
    EXPECT_THAT(got.status().text(),
                HasSubstr("The server's answer to " + server.url() + "/v1/properties/file/" +
                          std::to_string(i) + "/ is not usable: " + rows[i].reason));
  }
  // The server is still listed once it answers sensibly.
  bodies.push_back(success(R"([{"name":"a","permissions":{"owner":"me"}},{"name":"b"}])"));
  // The first server holds its own copy without the added body, so a second one is started. The
  // added body is the last, hence the index size() - 1.
  HostileServer healed(bodies);
  Result<std::vector<File>> listed =
      folderAt(ClientFor(healed.url()), bodies.size() - 1).Children();
  ASSERT_THAT(listed, IsOk());
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].Permissions->Owner, "me");
  // A record without permissions has none at all, which differs from permissions with empty
  // fields.
  EXPECT_FALSE((*listed)[1].Permissions.has_value());
}

TEST(HostileAnswers, TheEnvelopeDecidesWhenOnlyTheDataIsOdd) {
  // Members may come in any order, so entries read before the status can be kept or dropped only
  // once the status is known. Null data counts as an empty folder, while an answer with no data
  // member at all is an error in the test above.
  struct Row {
    const char* name;
    std::string body;
    std::size_t entries;  // when it is a success
  } rows[] = {
      {"a refusal with mistyped data", R"({"data":{"x":1},"status":"fail","message":"no"})", 0},
      {"a refusal after entries", R"({"data":[{"name":"a"}],"status":"error","message":"no"})", 0},
      {"null data is an empty folder", success("null"), 0},
      {"unknown members of any depth are passed over",
       R"({"extra":{"a":[[{"b":1}]]},"status":"success","data":[{"name":"a","more":[1,{"c":2}]}]})",
       1},
      {"status after the data", R"({"data":[{"name":"a"},{"name":"b"}],"status":"success"})", 2},
  };
  std::vector<std::string> bodies;
  for (const Row& row : rows) bodies.push_back(row.body);
  HostileServer server(bodies);
  auto client = ClientFor(server.url());
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(rows[i].name);
    Result<std::vector<File>> got = folderAt(client, i).Children();
    // The refusals are the first two rows; a new refusal has to be placed there and this bound
    // raised.
    if (i < 2) {
      ASSERT_THAT(got, StatusIs(kBMError));
      EXPECT_EQ(AsBMError(got.status())->message, "no");
    } else {
      ASSERT_THAT(got, IsOk());
      EXPECT_EQ(got->size(), rows[i].entries);
    }
  }
}

TEST(HostileAnswers, RecordAnswersAreBoundedToo) {
  // Blanks after the closing brace are valid JSON, so the first row breaks nothing but the length
  // limit. The long name has 512 KiB, not 1 MiB as in the listing test, so that the whole answer
  // stays under 1 MiB and the limit on a single value is the one that is met.
  struct Row {
    const char* name;
    std::string body;
    std::string reason;
  } rows[] = {
      {"longer than a record can be", success(R"({"name":"x"})") + std::string(2 << 20, ' '),
       "it is longer than 1 MiB"},
      {"nested without end", success(nested(100000)), "it is nested deeper than 64 levels"},
      {"one name of megabytes", success(R"({"name":")" + std::string(1 << 19, 'n') + "\"}"),
       "it holds a value longer than 64 KiB"},
      {"garbage", "garbage", "[json.exception.parse_error"},
  };
  std::vector<std::string> bodies;
  for (const Row& row : rows) bodies.push_back(row.body);
  HostileServer server(bodies);
  auto client = ClientFor(server.url());
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(rows[i].name);
    // The path has no slash at the end, and the URL in the error text shows it the same way.
    Result<File> got = client->GetFile("/v1/file/" + std::to_string(i));
    ASSERT_THAT(got, StatusIs(kDecodeError));
    EXPECT_THAT(got.status().text(),
                HasSubstr("The server's answer to " + server.url() + "/v1/properties/file/" +
                          std::to_string(i) + " is not usable: " + rows[i].reason));
  }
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
