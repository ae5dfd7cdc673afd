#include "web/web_server.h"

#include <httplib.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "platform/sockets.h"
#include "web/access.h"
#include "web/connection_pool.h"
#include "web/deadline_stream.h"
#include "web/jsend_writer.h"
#include "web/page_policy.h"
#include "web/request_guard.h"
#include "web/router.h"

namespace brinmoor::web {
namespace {

constexpr int kBacklog = 1024;
constexpr std::size_t kKeptThreads = 8;
constexpr std::size_t kMostConnections = 2000;
constexpr std::chrono::seconds kRequestReadDeadline{10};
constexpr std::chrono::milliseconds kIdle{5000};

}  // namespace

// cpp-httplib's server with its connection handling replaced: each connection carries one
// request, read through a stream with an overall deadline, and is closed after the answer.
class LimitedServer : public httplib::Server {
 public:
  LimitedServer() {
    new_task_queue = [] { return new ConnectionPool(kKeptThreads, kMostConnections); };
  }

  // The library listens with a backlog of 5; a burst of connections would then wait for the
  // client's retry of its handshake, a second or more.
  bool WidenBacklog() { return platform::Listen(svr_sock_, kBacklog); }

 private:
  bool process_and_close_socket(socket_t sock) override {
    bool served = false;
    {
      DeadlineStream stream(sock, DeadlineStream::Clock::now() + kRequestReadDeadline, kIdle);
      bool closed = false;
      served = process_request(stream, true, closed, nullptr);
    }
    platform::CloseSocket(sock);
    return served;
  }
};

struct WebServer::Server {
  LimitedServer http;
  AccessRules rules;
};

WebServer::WebServer(std::string port, std::string secret, std::string tokenFile)
    : port_(std::move(port)), server_(std::make_unique<Server>()) {
  setupRoutes();
  server_->rules.secret = std::move(secret);
  server_->rules.tokenFile = std::move(tokenFile);
  // Who asks and what they bring is decided on the headers, before a body is read: the guard,
  // then the credential, then the body's framing and length.
  auto admit = [this](const httplib::Request& request, httplib::Response& response) {
    return AllowRequest(request, boundPort_.load(), response) &&
           AdmitRequest(request, server_->rules, response);
  };
  server_->http.set_pre_routing_handler(
      [admit](const httplib::Request& request, httplib::Response& response) {
        return admit(request, response) ? httplib::Server::HandlerResponse::Unhandled
                                        : httplib::Server::HandlerResponse::Handled;
      });
  // A client that asks before sending its body gets the refusal instead of "100 Continue".
  server_->http.set_expect_100_continue_handler(
      [admit](const httplib::Request& request, httplib::Response& response) {
        return admit(request, response) ? 100 : response.status;
      });
  server_->http.set_payload_max_length(kMaxBodyBytes);
  // The route table's own rules decide about every path and method, so one catch-all handler
  // per method the library accepts hands everything to it.
  httplib::Server::Handler serve = [](const httplib::Request& request,
                                      httplib::Response& response) {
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
  // acknowledgement. Set on the listening socket, it holds for every connection accepted there.
  server_->http.set_tcp_nodelay(true);
  server_->http.set_default_headers(
      {{"X-Frame-Options", kFrameOptions}, {"Content-Security-Policy", kContentSecurityPolicy}});
  server_->http.set_exception_handler(
      [](const httplib::Request&, httplib::Response& response, const std::exception_ptr&) {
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
  if (!server_->http.WidenBacklog()) {
    return Status::Error("listen tcp 127.0.0.1:" + std::to_string(bound) + ": " +
                         std::strerror(errno));
  }
  server_->rules.port = bound;
  boundPort_.store(bound);
  if (listening) listening();
  if (!server_->http.listen_after_bind()) {
    return Status::Error("accept tcp 127.0.0.1:" + std::to_string(bound) +
                         ": the web server stopped");
  }
  return Status();
}

}  // namespace brinmoor::web
