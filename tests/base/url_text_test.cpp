/*
 * Checks the escaping of paths and query values, the cleaning and joining of paths, and the
 * parsing and rendering of addresses. A Url holds its path decoded and escapes it again when it is
 * written, so the tests lean on round trips: text to parts to text, or parts to text to parts.
 * Refusals are compared by message, because the text tells the user which piece of the address is
 * at fault.
 */
#include "base/url_text.h"

#include <gtest/gtest.h>

#include "support/status_matchers.h"

namespace brinmoor::base {
namespace {

using testing::HasErrorText;
using testing::IsOk;

TEST(UrlText, EscapesPathsAndDecodesThemBack) {
  // Only characters that would change the meaning of a path are escaped: "?" would start a query
  // and "#" a fragment, while "+", ";", "=", "@" and ":" stay. Bytes outside ASCII are escaped one
  // by one, so a two-byte letter becomes two escapes.
  struct Row {
    const char* plain;
    const char* escaped;
  } rows[] = {
      {"/v1/file/my docs/a b.txt", "/v1/file/my%20docs/a%20b.txt"},
      {"/v1/file/a+b;c=d@e:f", "/v1/file/a+b;c=d@e:f"},
      {"/v1/file/what?#100%", "/v1/file/what%3F%23100%25"},
      {"/v1/file/\xc3\xa9t\xc3\xa9", "/v1/file/%C3%A9t%C3%A9"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.plain);
    EXPECT_EQ(EscapePath(row.plain), row.escaped);
    Result<std::string> back = PathUnescape(row.escaped);
    ASSERT_THAT(back, IsOk());
    EXPECT_EQ(*back, row.plain);
  }
}

TEST(UrlText, PlusStaysInPathsAndBecomesABlankInQueries) {
  EXPECT_EQ(*PathUnescape("a+b%2Bc"), "a+b+c");
  EXPECT_EQ(*QueryUnescape("a+b%2Bc"), "a b+c");
  EXPECT_EQ(QueryEscape("a b+c/d"), "a+b%2Bc%2Fd");
  // An escape needs two hexadecimal digits: these have none, one, or a letter outside the range.
  // Both decoders must refuse them, not pass the percent sign through.
  for (const char* bad : {"%", "%4", "%zz", "a%g1"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(PathUnescape(bad).ok());
    EXPECT_FALSE(QueryUnescape(bad).ok());
  }
  EXPECT_THAT(PathUnescape("x%zz"), HasErrorText("invalid URL escape \"%zz\""));
}

TEST(UrlText, CleansAndJoinsPaths) {
  struct Row {
    const char* in;
    const char* want;
  } rows[] = {
      {"", "."},        {"/", "/"},
      {"a//b/", "a/b"}, {"/a/./b/../c", "/a/c"},
      {"/../a", "/a"},  {"../a", "../a"},
      {"a/..", "."},    {"v1/properties/file/", "v1/properties/file"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.in);
    EXPECT_EQ(CleanPath(row.in), row.want);
  }
  // The joined path is cleaned as well: the doubled slash before "file" and the trailing one both
  // go.
  EXPECT_EQ(JoinPath({"v1", "properties", "/file/docs/"}), "v1/properties/file/docs");
  EXPECT_EQ(JoinPath({"/v1/file/docs", "a.txt"}), "/v1/file/docs/a.txt");
  EXPECT_EQ(JoinPath({"", ""}), "");
}

TEST(UrlText, ParsesAndRendersServerAddresses) {
  Result<Url> u = ParseUrl("https://user@Host.example:8443/base/path?x=1#frag");
  ASSERT_THAT(u, IsOk());
  EXPECT_EQ(u->scheme, "https");
  EXPECT_EQ(u->userinfo, "user");
  // The host keeps its port and its letter case.
  EXPECT_EQ(u->host, "Host.example:8443");
  EXPECT_EQ(u->path, "/base/path");
  EXPECT_EQ(u->rawQuery, "x=1");
  EXPECT_EQ(u->fragment, "frag");
  // The path is replaced; query and fragment stay; a missing leading slash is added.
  EXPECT_EQ(u->WithPath("v1/properties/file/a b"),
            "https://user@Host.example:8443/v1/properties/file/a%20b?x=1#frag");

  Result<Url> plain = ParseUrl("http://127.0.0.1:6080");
  ASSERT_THAT(plain, IsOk());
  EXPECT_EQ(plain->String(), "http://127.0.0.1:6080");
  // Without a query or fragment in the base address, nothing is added after the new path.
  EXPECT_EQ(plain->WithPath("/v1/file/x"), "http://127.0.0.1:6080/v1/file/x");

  Result<Url> decoded = ParseUrl("http://h/v1/file/a%20b");
  ASSERT_THAT(decoded, IsOk());
  EXPECT_EQ(decoded->path, "/v1/file/a b");
}

// Rendering wrote "//" before any path once a scheme was present, so "localhost:8080" (a scheme
// and the path "8080") came back with "8080" as its host; a relative path with a colon came back
// as a scheme.
TEST(UrlText, RendersAddressesThatReadBackIntoTheSameParts) {
  // Puts the parts in one string, so a single comparison covers them and a mismatch shows where
  // text moved from one part to another. forceQuery is included because a bare "?" leaves rawQuery
  // empty and would otherwise go unnoticed.
  auto parts = [](const Url& u) {
    return u.scheme + "|" + u.userinfo + "|" + u.host + "|" + u.path + "|" + u.rawQuery + "|" +
           u.fragment + (u.forceQuery ? "|?" : "");
  };
  // In the row "/%2Fhost/x" the path decodes to "//host/x". Written bare it would read back as a
  // host, so an empty host goes in front and gives four slashes. The colon row escapes only the
  // first segment, as a colon after a slash cannot end a scheme.
  struct Row {
    const char* name;
    Url url;
    const char* text;
  } rows[] = {
      {"scheme and a path without a slash", *ParseUrl("localhost:8080"), "localhost:8080"},
      {"scheme and a rooted path", *ParseUrl("http:/only?"), "http:///only?"},
      {"colon in a relative path", *ParseUrl("a%3Ab%3A/c:"), "a%3Ab%3A/c:"},
      {"doubled slash without a host", *ParseUrl("/%2Fhost/x"), "////host/x"},
      {"whole address", *ParseUrl("https://u@h:1/p?q#f"), "https://u@h:1/p?q#f"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.url.String(), row.text);
    Result<Url> back = ParseUrl(row.url.String());
    ASSERT_THAT(back, IsOk());
    EXPECT_EQ(parts(*back), parts(row.url));
  }
  // A path put on an address with only a user gets its slash, so it is not read as the host.
  Url userOnly;
  userOnly.userinfo = "u";
  userOnly.path = "x";
  EXPECT_EQ(userOnly.String(), "//u@/x");
}

TEST(UrlText, RefusesMalformedAddresses) {
  // The message quotes the whole address and then names the piece refused. Bad escapes are caught
  // in the user, the host, the path and the query alike.
  struct Row {
    const char* text;
    const char* error;
  } rows[] = {
      {"http://host:80x/", "parse \"http://host:80x/\": invalid port \":80x\" after host"},
      {":nothing", "parse \":nothing\": missing protocol scheme"},
      {"http://a b/", "parse \"http://a b/\": invalid character \" \" in host name"},
      {"http://h/%zz", "parse \"http://h/%zz\": invalid URL escape \"%zz\""},
      {"http://h/\x01", "parse \"http://h/\x01\": invalid control character in URL"},
      // Kept as given, yet decoded with the path into a remote identifier.
      {"http://p%zz@h/", "parse \"http://p%zz@h/\": invalid URL escape \"%zz\""},
      {"http://h%4/", "parse \"http://h%4/\": invalid URL escape \"%4\""},
      {"http://h/?a=%g1", "parse \"http://h/?a=%g1\": invalid URL escape \"%g1\""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_THAT(ParseUrl(row.text), HasErrorText(row.error));
  }
}

}  // namespace
}  // namespace brinmoor::base
