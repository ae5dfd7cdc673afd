#include "web/web_server.h"

#include <httplib.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "web/jsend_writer.h"
#include "web/page_policy.h"
#include "web/parse_json.h"
#include "web/request_guard.h"
#include "web/router.h"

namespace brinmoor::web {

struct WebServer::Server {
  httplib::Server http;
};

WebServer::WebServer(std::string port)
    : port_(std::move(port)), server_(std::make_unique<Server>()) {
  setupRoutes();
  // The route table's own rules decide about every path and method, so one catch-all handler
  // per method the library accepts hands everything to it.
  httplib::Server::Handler serve = [this](const httplib::Request& request,
                                          httplib::Response& response) {
    if (!AllowRequest(request, boundPort_.load(), response)) return;
    rootHandler().ServeHTTP(request, response);
  };
  const std::string everything = ".*";
  server_->http.Get(everything, serve)
      .Post(everything, serve)
      .Put(everything, serve)
      .Delete(everything, serve)
      .Patch(everything, serve)
      .Options(everything, serve);
  // Answers are written in pieces; without this each one would wait for the client's delayed
  // acknowledgement.
  server_->http.set_tcp_nodelay(true);
  server_->http.set_default_headers(
      {{"X-Frame-Options", kFrameOptions}, {"Content-Security-Policy", kContentSecurityPolicy}});
  // A body announced neither by its length nor as chunks would be read until the client closes
  // the connection; such a request is answered at once instead.
  server_->http.set_pre_routing_handler(
      [](const httplib::Request& request, httplib::Response& response) {
        return RefuseUnframedBody(request, response) ? httplib::Server::HandlerResponse::Handled
                                                     : httplib::Server::HandlerResponse::Unhandled;
      });
  server_->http.set_exception_handler(
      [](const httplib::Request&, httplib::Response& response, std::exception_ptr) {
        respondJsend(
            response,
            jsend{kError, std::nullopt, "An internal error occurred, and we'll look into it.", {}});
      });
}

WebServer::~WebServer() = default;

Status WebServer::ListenAndServe(const std::function<void()>& listening) {
  int port = -1;
  auto [end, ec] = std::from_chars(port_.data(), port_.data() + port_.size(), port);
  if (ec != std::errc() || end != port_.data() + port_.size() || port < 0 || port > 65535) {
    return Status::Error("listen tcp: address " + port_ + ": invalid port");
  }
  errno = 0;
  const int bound = port == 0 ? server_->http.bind_to_any_port("127.0.0.1")
                              : (server_->http.bind_to_port("127.0.0.1", port) ? port : -1);
  if (bound < 0) {
    const int err = errno;
    return Status::Error("listen tcp 127.0.0.1:" + port_ + ": bind: " +
                         (err != 0 ? std::strerror(err) : "the address cannot be used"));
  }
  boundPort_.store(bound);
  if (listening) listening();
  if (!server_->http.listen_after_bind()) {
    return Status::Error("accept tcp 127.0.0.1:" + std::to_string(bound) +
                         ": the web server stopped");
  }
  return Status();
}

}  // namespace brinmoor::web
