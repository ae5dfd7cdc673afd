// The local web interface's routing: the multiplexer that picks a path's handler and the
// per-path handler that dispatches on the request method.
//
// Path rules (only the path takes part, never the query): a pattern ending in "/" covers every
// path that begins with it, any other pattern only itself, and of the patterns that cover a
// path the longest wins. A path equal to a pattern without its final slash ("/profile") is
// redirected with 301 to the path with the slash; a path with "." or ".." segments or doubled
// slashes is redirected with 301 to its cleaned form. A redirect keeps the query, with any byte
// that a header cannot hold (control bytes, blanks, bytes beyond ASCII) percent-encoded. The
// method is compared exactly, letter case included, with GET, POST, PUT and DELETE; any other
// method, and one whose slot is empty, gets the plain 404 "404 page not found".
//
// Private to the web module (it names cpp-httplib's request and response).
//
// Threading: the table is built before the server starts and only read afterwards, so any
// number of requests may be routed at once.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "web/http_types.h"

namespace brinmoor::web {

using HandlerFunc = std::function<void(const httplib::Request&, httplib::Response&)>;

// The plain not-found answer: 404, "text/plain; charset=utf-8", "404 page not found\n".
void NotFound(httplib::Response& response);

// The handlers of one path, by method. An empty slot answers not found.
struct methodHandler {
  HandlerFunc get;
  HandlerFunc post;
  HandlerFunc put;
  HandlerFunc del;
  HandlerFunc patch;

  void ServeHTTP(const httplib::Request& request, httplib::Response& response) const;
};

class Multiplexer {
 public:
  // Registers `handler` for `pattern`, replacing any handler registered for it before.
  void Handle(std::string pattern, methodHandler handler);

  // Routes one request: the redirects above, otherwise the handler of the longest covering
  // pattern, otherwise not found.
  void ServeHTTP(const httplib::Request& request, httplib::Response& response) const;

  // The pattern of the longest route that covers `path` once cleaned, ignoring the redirects;
  // empty when none does.
  std::string_view PatternFor(std::string_view path) const;

 private:
  // The handler for a clean path, or null; `redirect` is set when the path names a pattern
  // without its final slash.
  const methodHandler* match(std::string_view path, std::string& redirect) const;

  std::map<std::string, methodHandler, std::less<>> routes_;
};

// The path cleaned for routing: rooted, doubled slashes collapsed, "." and ".." resolved, a
// final slash kept.
std::string CleanRoutePath(std::string_view path);

// The program's route table.
Multiplexer& rootHandler();

// Builds the route table into rootHandler(); later calls do nothing.
void setupRoutes();

}  // namespace brinmoor::web
