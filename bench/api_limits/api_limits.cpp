// api_limits: the program's local web interface under a hostile client, for bench/api-limits.
// Starts the program (-skipTray) in WORKDIR on a free loopback port, then
//   - sends a 1 GiB chunked POST from the page's own origin and one from a foreign origin, each
//     while sampling the program's resident memory, and prints the peak of each;
//   - keeps 500 slow sockets open (each sends one header byte every 10 s, and opens again when
//     the program closes it) and times a normal status request every 2 s for 30 s.
// Prints post_peak_rss_mib_same_origin=, post_peak_rss_mib_foreign=, the answers' codes, and
// status_with_500_slow_s= (the slowest of those requests) on the last line.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "support/program.h"
#include "support/socket.h"

namespace {

using Clock = std::chrono::steady_clock;
using brinmoor::bench::ConnectLoopback;
using brinmoor::bench::SendAll;

[[noreturn]] void die(const std::string& why) {
  std::cerr << "api_limits: " << why << "\n";
  std::exit(1);
}

// The status code of the answer on `fd` (0 when none comes within 30 s).
int readStatus(int fd) {
  std::string raw;
  char buffer[4096];
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  while (Clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    raw.append(buffer, static_cast<std::size_t>(n));
    if (raw.find("\r\n\r\n") != std::string::npos) break;
  }
  return raw.size() >= 12 && raw.starts_with("HTTP/1.") ? std::atoi(raw.substr(9, 3).c_str()) : 0;
}

struct Target {
  int port;
  std::string token;
};

std::string head(const Target& t, const std::string& method, const std::string& path) {
  return method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(t.port) +
         "\r\nAuthorization: Bearer " + t.token + "\r\n";
}

// One whole status request on a connection of its own: its code, and the seconds it took.
int statusRequest(const Target& t, double& seconds) {
  const auto start = Clock::now();
  int status = 0;
  if (int fd = ConnectLoopback(t.port); fd >= 0) {
    if (SendAll(fd, head(t, "GET", "/profile/states/") + "Connection: close\r\n\r\n")) {
      status = readStatus(fd);
    }
    ::close(fd);
  }
  seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return status;
}

// A 1 GiB chunked POST from `origin`, sent until the program stops taking it; the program's
// peak resident memory meanwhile, in MiB, and the answer's code.
double hugePost(const Target& t, pid_t pid, const std::string& origin, int& status,
                double& sentMib) {
  std::atomic<bool> done{false};
  long peak = brinmoor::bench::ProcStatusKib(pid, "VmRSS:");
  std::thread sampler([&] {
    while (!done.load()) {
      peak = std::max(peak, brinmoor::bench::ProcStatusKib(pid, "VmRSS:"));
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  status = 0;
  std::size_t sent = 0;
  if (int fd = ConnectLoopback(t.port); fd >= 0) {
    std::string request =
        head(t, "POST", "/profile/") + "Origin: " + origin +
        "\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n";
    const std::size_t chunk = 1 << 16;
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", chunk);
    const std::string piece = std::string(size) + std::string(chunk, ' ') + "\r\n";
    bool open = SendAll(fd, request);
    for (std::size_t total = 0; open && total < (std::size_t{1} << 30); total += chunk) {
      // A program that has answered and closed stops taking bytes.
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 0) > 0) break;
      open = SendAll(fd, piece);
      if (open) sent += chunk;
    }
    if (open) (void)SendAll(fd, "0\r\n\r\n");
    status = readStatus(fd);
    ::close(fd);
  }
  done.store(true);
  sampler.join();
  sentMib = static_cast<double>(sent) / (1 << 20);
  return static_cast<double>(peak) / 1024.0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) die("usage: PROGRAM WORKDIR");
  const std::string program = argv[1];
  const std::string workdir = argv[2];
  signal(SIGPIPE, SIG_IGN);

  Target t{brinmoor::bench::FreeLoopbackPort(), ""};
  if (t.port < 0) die("no free port");
  std::filesystem::create_directories(workdir + "/home");
  std::filesystem::create_directories(workdir + "/config/brinmoor-sync");
  std::ofstream(workdir + "/config/brinmoor-sync/settings.json") << "{\"port\": " << t.port << "}";
  brinmoor::bench::Program p(program, workdir);
  if (!p.spawned()) die("cannot start " + program);
  const auto startDeadline = Clock::now() + std::chrono::seconds(60);
  for (;;) {
    if (!p.Running() || Clock::now() > startDeadline) die("the program did not serve");
    std::getline(std::ifstream(workdir + "/config/brinmoor-sync/api-token"), t.token);
    double ignored = 0;
    if (!t.token.empty() && statusRequest(t, ignored) == 200) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }

  const std::string own = "http://127.0.0.1:" + std::to_string(t.port);
  int sameStatus = 0;
  int foreignStatus = 0;
  double sameSent = 0;
  double foreignSent = 0;
  const double samePeak = hugePost(t, p.pid(), own, sameStatus, sameSent);
  const double foreignPeak =
      hugePost(t, p.pid(), "http://evil.example", foreignStatus, foreignSent);
  std::printf(
      "post_status_same_origin=%d post_sent_mib_same_origin=%.1f "
      "post_status_foreign=%d post_sent_mib_foreign=%.1f\n",
      sameStatus, sameSent, foreignStatus, foreignSent);
  std::printf("post_peak_rss_mib_same_origin=%.1f post_peak_rss_mib_foreign=%.1f\n", samePeak,
              foreignPeak);
  std::fflush(stdout);

  // The slow sockets: each starts a request and adds one byte every 10 s.
  constexpr int kSlow = 500;
  const std::string slowHead = head(t, "GET", "/profile/");
  std::vector<int> slow(kSlow, -1);
  std::vector<std::size_t> sentBytes(kSlow, 0);
  std::atomic<bool> stop{false};
  std::atomic<long> reopened{0};
  auto drip = [&](int i) {
    if (slow[i] >= 0 &&
        ::send(slow[i], slowHead.data() + sentBytes[i] % slowHead.size(), 1, MSG_NOSIGNAL) == 1) {
      ++sentBytes[i];
      return;
    }
    if (slow[i] >= 0) {
      ::close(slow[i]);
      reopened.fetch_add(1);
    }
    slow[i] = ConnectLoopback(t.port);
    sentBytes[i] = 0;
    if (slow[i] >= 0 && ::send(slow[i], slowHead.data(), 1, MSG_NOSIGNAL) == 1) sentBytes[i] = 1;
  };
  for (int i = 0; i < kSlow; ++i) drip(i);
  std::thread dripper([&] {
    while (!stop.load()) {
      for (int i = 0; i < 100 && !stop.load(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      for (int i = 0; i < kSlow && !stop.load(); ++i) drip(i);
    }
  });
  double slowest = 0;
  int failed = 0;
  for (int round = 0; round < 15; ++round) {
    std::this_thread::sleep_for(std::chrono::seconds(2));
    double seconds = 0;
    if (statusRequest(t, seconds) != 200) ++failed;
    slowest = std::max(slowest, seconds);
  }
  stop.store(true);
  dripper.join();
  for (int fd : slow) {
    if (fd >= 0) ::close(fd);
  }
  std::printf("slow_sockets=%d slow_sockets_reopened=%ld status_failed=%d\n", kSlow,
              reopened.load(), failed);
  std::printf(
      "post_peak_rss_mib_same_origin=%.1f post_peak_rss_mib_foreign=%.1f "
      "status_with_500_slow_s=%.3f\n",
      samePeak, foreignPeak, slowest);
  return 0;
}
