// hostile_server: the program against servers that attack it, for bench/hostile-server.
// Usage: bench_hostile_server PROGRAM WORKDIR
//   - A server of the bench's own answers a folder listing of 240 MB (entries of usual names,
//     streamed as the program reads them); the program is asked for that folder through its
//     web interface, and its peak resident memory (VmHWM) is printed beside the memory it
//     had before, with the answer's code and message.
//   - Two profiles, each on a stand-in server of its own; one server is reached through a
//     proxy that then lets 8 bytes a second through. The time a new file on the healthy
//     server takes to reach its local folder is printed, with the same time while nothing
//     drips.
// Prints listing_peak_rss_mib=, listing_rss_before_mib=, listing_status=, listing_message=,
// healthy_new_file_calm_s= and healthy_new_file_dripping_s= (120 when it never came).
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "support/devserver_process.h"
#include "support/fault_proxy.h"
#include "support/http_probe.h"
#include "support/program_process.h"
#include "support/socket.h"
#include "support/temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;
using namespace brinmoor::testing;
using brinmoor::bench::ProcStatusKib;
using brinmoor::bench::SendAll;

// Compared with the bytes already sent, which grow by whole pieces, so the listing ends slightly
// above this.
constexpr std::size_t kListingBytes = 240u * 1000 * 1000;
// 10 GiB written in KiB (10485760), the unit /proc reports.
constexpr long kKillAboveKib = 10L * 1024 * 1024;  // the machine is shared
constexpr auto kNewFileDeadline = std::chrono::seconds(120);

[[noreturn]] void die(const std::string& why) {
  std::cerr << "hostile_server: " << why << "\n";
  std::exit(1);
}

// Answers every request on its connections: the folder /v1/file/big as a record, and its
// listing as kListingBytes of entries sent in chunks as fast as the program takes them.
class ListingServer {
 public:
  // Binds to port 0 so that the kernel picks a free one, then reads it back with getsockname,
  // which works only after the bind. The socket is listening before the thread starts, so a client
  // can connect as soon as the constructor returns.
  ListingServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr = LoopbackAddress(0);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      die("the listing server cannot listen");
    }
    port_ = ntohs(addr.sin_port);
    std::thread([this] { accept(); }).detach();
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  void accept() {
    for (;;) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      // Each connection gets its own thread, so a long listing does not hold up other requests.
      // The thread takes just the descriptor, and serve is static, so it does not touch the server
      // object.
      std::thread([c] { serve(c); }).detach();
    }
  }

  // Answers requests on one connection until the peer closes it or a send fails, and closes the
  // descriptor on both ways out. Bytes read past one request's head stay in `pending` for the
  // next; bodies are not skipped, so requests are expected to have none.
  static void serve(int c) {
    std::string pending;
    char buffer[4096];
    for (;;) {
      std::size_t end;
      while ((end = pending.find("\r\n\r\n")) == std::string::npos) {
        ssize_t n = ::recv(c, buffer, sizeof buffer, 0);
        if (n <= 0) {
          ::close(c);
          return;
        }
        pending.append(buffer, static_cast<std::size_t>(n));
      }
      std::string head = pending.substr(0, end);
      pending.erase(0, end + 4);
      // The spaces on both sides make this match the whole target of the request line. Any other
      // path, including the folder's own, gets the record.
      bool listing = head.find(" /v1/properties/file/big/ ") != std::string::npos;
      if (!(listing ? sendListing(c) : sendRecord(c))) {
        ::close(c);
        return;
      }
    }
  }

  static bool sendRecord(int c) {
    const std::string body =
        R"({"status":"success","data":{"name":"big","url":"/v1/file/big","isDir":true,)"
        R"("size":0,"modified":"2015-03-01T10:20:30Z"}})";
    return SendAll(c, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\n\r\n" + body);
  }

  static bool sendListing(int c) {
    if (!SendAll(c,
                 "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                 "Transfer-Encoding: chunked\r\n\r\n")) {
      return false;
    }
    auto chunk = [&](const std::string& data) {
      char size[32];
      std::snprintf(size, sizeof size, "%zx\r\n", data.size());
      return SendAll(c, size + data + "\r\n");
    };
    std::string piece = R"({"status":"success","data":[)";
    std::size_t sent = 0;
    for (std::size_t i = 0; sent < kListingBytes; ++i) {
      char entry[160];
      std::snprintf(entry, sizeof entry,
                    R"(%s{"name":"file-%09zu.txt","url":"/v1/file/big/file-%09zu.txt",)"
                    R"("size":%zu,"modified":"2015-03-01T10:20:30Z","isDir":false})",
                    i == 0 ? "" : ",", i, i, i);
      piece += entry;
      if (piece.size() >= 1 << 20) {
        if (!chunk(piece)) return false;
        sent += piece.size();
        piece.clear();
      }
    }
    piece += "]}";
    return chunk(piece) && SendAll(c, "0\r\n\r\n");
  }

  int fd_ = -1;
  int port_ = 0;
};

// Runs the program with its home and settings inside a temporary folder, away from the user's own.
// The constructor returns only once the profile list answers 200, so callers can send requests at
// once; the destructor sends SIGINT and waits for the program up to 20 seconds.
class Program {
 public:
  Program(const std::string& path, const TempDir& dir, int port) : dir_(dir), port_(port) {
    std::filesystem::create_directories(dataDir());
    std::filesystem::create_directories(dir.Join("home"));
    // Written before the process starts, because the program learns its port from it.
    WriteFile(dataDir() + "/settings.json",
              Json{{"port", port}, {"remotePollingSeconds", 1}, {"httpTimeoutSeconds", 0}}.dump());
    ProgramOptions options;
    options.program = path;
    options.args = {"-skipTray"};
    options.env = {{"HOME", dir.Join("home")},
                   {"XDG_CONFIG_HOME", dir.Join("config")},
                   {"XDG_CONFIG_DIRS", dir.Join("system")},
                   {"BRINMOOR_SETTLE_MS", "200"},
                   {"BRINMOOR_POLL_MS", "1000"}};
    process_ = std::make_unique<ProgramProcess>(options);
    if (!process_->startError().empty()) die(process_->startError());
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    // Until the program listens and has written its token, calls give something other than 200 and
    // are repeated.
    while (Call("GET", "/profile/").status != 200) {
      if (Clock::now() > deadline) die("the program did not serve: " + process_->Stderr());
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  ~Program() {
    process_->Signal(SIGINT);
    (void)process_->Wait(std::chrono::seconds(20));
  }

  pid_t pid() const { return process_->pid(); }

  HttpAnswer Call(const std::string& method, const std::string& target,
                  const std::string& body = "") {
    HttpCall call;
    call.method = method;
    call.target = target;
    call.body = body;
    // Read for each call, since the file may not exist during the first ones made by the
    // constructor.
    call.bearer = ApiTokenIn(dataDir());
    return SendHttp(port_, call);
  }

 private:
  std::string dataDir() const { return dir_.Join("config/brinmoor-sync"); }

  // Held by reference, so the folder must outlive this object; the callers declare it first.
  const TempDir& dir_;
  int port_;
  std::unique_ptr<ProgramProcess> process_;
};

// The address is passed apart from the server so that a profile can go through the proxy and still
// log in with the account of the server behind it.
Json credentials(const std::string& url, const DevServerProcess& server) {
  return Json{
      {"url", url}, {"user", server.user()}, {"password", server.password()}, {"token", ""}};
}

void hostileListing(const std::string& programPath) {
  TempDir dir;
  ListingServer server;
  Program program(programPath, dir, FreeLoopbackPort());
  const long before = ProcStatusKib(program.pid(), "VmRSS:");
  Json input{{"dirPath", "/v1/file/big"},
             {"client", {{"url", server.url()}, {"user", "u"}, {"password", "p"}, {"token", ""}}}};
  std::atomic<bool> done{false};
  HttpAnswer answer;
  std::thread request([&] {
    answer = program.Call("GET", "/remote/?" + QueryEncode(input.dump()));
    done = true;
  });
  bool killed = false;
  while (!done) {
    if (ProcStatusKib(program.pid(), "VmRSS:") > kKillAboveKib) {
      ::kill(program.pid(), SIGKILL);
      killed = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const long peak = ProcStatusKib(program.pid(), "VmHWM:");
  request.join();
  Json body = Json::parse(answer.body, nullptr, false);
  std::string message = body.is_object() ? body.value("message", "") : answer.error;
  if (killed) message = "killed above " + std::to_string(kKillAboveKib >> 20) + " MiB";
  std::printf(
      "listing_answer_mb=%zu listing_rss_before_mib=%.1f listing_peak_rss_mib=%.1f "
      "listing_status=%d\nlisting_message=%s\n",
      kListingBytes / 1000000, before / 1024.0, peak / 1024.0, answer.status, message.c_str());
  std::fflush(stdout);
}

std::string profileInput(const std::string& name, const std::filesystem::path& local,
                         const std::string& remote, const Json& client) {
  return Json{{"name", name},
              {"direction", 0},
              {"conflictResolution", 0},
              {"ignore", Json::array()},
              {"conflictDurationSeconds", 0},
              {"localPath", local.string()},
              {"remotePath", remote},
              {"id", ""},
              {"active", true},
              {"client", client}}
      .dump();
}

// Looks only at whether the path exists, not at its content, and checks that before the deadline.
bool waitFor(const std::filesystem::path& path, std::chrono::seconds deadline) {
  const auto end = Clock::now() + deadline;
  while (!std::filesystem::exists(path)) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// The seconds a new file on the healthy server takes to reach its local folder.
double newFileSeconds(const DevServerProcess& healthy, const std::filesystem::path& local,
                      const std::string& name) {
  const auto start = Clock::now();
  // Written straight into the server's folder, so the program finds it only by polling; the time
  // therefore includes the wait for its next poll.
  WriteFile(healthy.root() / "a" / name, "new");
  // A file that never comes yields 120 instead of ending the run, so the result line is still
  // printed.
  if (!waitFor(local / name, kNewFileDeadline)) return double(kNewFileDeadline.count());
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Measures the same step twice in one program run, first with both servers quick and then with one
// throttled, so the difference shows how far a slow server holds up the other profile.
void drippingNeighbour(const std::string& programPath) {
  TempDir dir;
  DevServerProcess healthy;
  DevServerProcess slow;
  if (!healthy.ok() || !slow.ok()) die("a stand-in server did not start");
  FaultProxy proxy(slow.port(), 1);
  if (!proxy.startError().empty()) die(proxy.startError());
  std::filesystem::create_directories(healthy.root() / "a");
  std::filesystem::create_directories(slow.root() / "b");
  WriteFile(healthy.root() / "a" / "seed.txt", "seed");
  for (int i = 0; i < 40; ++i) {
    WriteFile(slow.root() / "b" / ("file-" + std::to_string(i) + ".txt"), "b");
  }
  const std::filesystem::path localA = dir.Join("la");
  const std::filesystem::path localB = dir.Join("lb");
  std::filesystem::create_directories(localA);
  std::filesystem::create_directories(localB);

  // Declared after the servers and the proxy, so it is stopped first, while they are still there
  // to answer.
  Program program(programPath, dir, FreeLoopbackPort());
  for (const std::string& body :
       {profileInput("healthy", localA, "/v1/file/a", credentials(healthy.baseUrl(), healthy)),
        profileInput("slow", localB, "/v1/file/b", credentials(proxy.baseUrl(), slow))}) {
    HttpAnswer made = program.Call("POST", "/profile/", body);
    if (made.status != 200) die("a profile was refused: " + made.body);
  }
  // Both profiles must have synced before timing, or the calm figure would include work from the
  // first sync.
  if (!waitFor(localA / "seed.txt", std::chrono::seconds(60)) ||
      !waitFor(localB / "file-39.txt", std::chrono::seconds(60))) {
    die("the first sync did not end");
  }
  const double calm = newFileSeconds(healthy, localA, "calm.txt");
  // The 30 minutes far outlast the waits below and the 120-second limit, so the throttle holds for
  // the whole measurement.
  proxy.Throttle(std::chrono::minutes(30), 8);
  // The slow server's next poll is under way before the new file comes.
  const std::uint64_t sent = proxy.stats().bytesUp;
  // A rise in bytesUp shows that the program has sent a new request through the proxy. After 10
  // seconds without one, the measurement goes on anyway.
  const auto polled = Clock::now() + std::chrono::seconds(10);
  while (proxy.stats().bytesUp == sent && Clock::now() < polled) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const double dripping = newFileSeconds(healthy, localA, "dripping.txt");
  // Lifted before the program is stopped at the end of this function, where the wait for it is
  // limited to 20 seconds.
  proxy.Calm();
  std::printf("healthy_new_file_calm_s=%.2f healthy_new_file_dripping_s=%.2f\n", calm, dripping);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) die("usage: bench_hostile_server PROGRAM");
  ::signal(SIGPIPE, SIG_IGN);
  // Each part starts its own program and stops it before returning, so the memory used for the
  // listing does not affect the timings that follow.
  hostileListing(argv[1]);
  drippingNeighbour(argv[1]);
  return 0;
}
