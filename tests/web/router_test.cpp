#include "web/router.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <string>

namespace brinmoor::web {
namespace {

httplib::Request requestFor(std::string method, std::string target) {
  httplib::Request r;
  r.method = std::move(method);
  r.target = std::move(target);
  r.path = r.target.substr(0, r.target.find('?'));
  return r;
}

// A query holding a line end was copied into the Location header as it came; the server library
// then dropped the header, and the redirect pointed nowhere.
TEST(Router, RedirectsKeepTheQueryInAFormAHeaderCanHold) {
  Multiplexer mux;
  mux.Handle("/profile/", methodHandler{.get = [](const httplib::Request&, httplib::Response& w) {
               w.status = 200;
             }});
  struct Row {
    const char* name;
    std::string target;
    const char* location;
  } rows[] = {
      {"plain query", "/profile?id=7&x=%41", "/profile/?id=7&x=%41"},
      {"line end", "/profile?a\r\nSet-Cookie: x=1", "/profile/?a%0D%0ASet-Cookie:%20x=1"},
      {"control and high bytes", "/x/../profile?\x01\x7f\xc3\xa9", "/profile?%01%7F%C3%A9"},
      {"doubled slashes", "//profile//?q", "/profile/?q"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    httplib::Response w;
    mux.ServeHTTP(requestFor("GET", row.target), w);
    EXPECT_EQ(w.status, 301);
    EXPECT_EQ(w.get_header_value("Location"), row.location);
  }
}

}  // namespace
}  // namespace brinmoor::web
