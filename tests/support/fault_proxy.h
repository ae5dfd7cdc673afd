// FaultProxy: a TCP proxy on 127.0.0.1 between a program and one upstream server on loopback,
// that breaks the connections it carries when told: resets them, stalls them (stops forwarding
// for a while), slows them down, cuts them mid-transfer (closes both ends after a few more bytes),
// or turns every new connection away for a while (a server that went down). Between faults it
// forwards both directions unchanged, with half-closes passed on.
//
// It lives in the test's process, so the test's driver commands it through plain calls and
// nothing is left running when the test ends however it ends; which connection a fault hits is
// drawn from a random source seeded by the caller. Each fault that hits a connection is written
// to an event list with the last HTTP request line seen on it, so a test can tell which request
// it broke.
//
// Threading: one thread of its own moves the bytes; every public method may be called from any
// thread, and a command takes effect on that thread a moment later.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace brinmoor::testing {

class FaultProxy {
 public:
  using Clock = std::chrono::steady_clock;

  struct Stats {
    std::uint64_t connections = 0;  // accepted
    std::uint64_t resets = 0;       // connections reset by a fault
    std::uint64_t stalled = 0;      // connections held by a stall
    std::uint64_t cuts = 0;         // connections cut mid-transfer
    std::uint64_t turnedAway = 0;   // connections reset at once during a blackout
    std::uint64_t bytesUp = 0;      // client to server
    std::uint64_t bytesDown = 0;    // server to client
  };

  struct Event {
    Clock::time_point when;
    std::string text;  // e.g. "cut #12 after 4096 bytes (PUT /v1/file/a/b.txt)"
  };

  // Listens on 127.0.0.1 with a port of its own and forwards to 127.0.0.1:`upstreamPort`.
  FaultProxy(int upstreamPort, std::uint64_t seed);
  ~FaultProxy();
  FaultProxy(const FaultProxy&) = delete;
  FaultProxy& operator=(const FaultProxy&) = delete;

  // Empty when the proxy listens, otherwise why not.
  const std::string& startError() const { return startError_; }
  int port() const { return port_; }
  // "http://127.0.0.1:PORT".
  std::string baseUrl() const;

  // Resets every open connection (both ends get an RST).
  void ResetAll();
  // Resets one open connection, chosen at random; nothing when none is open.
  void ResetOne();
  // Stops forwarding on every connection, open now or opened meanwhile, for `duration`.
  void Stall(std::chrono::milliseconds duration);
  // Lets at most `bytesPerSecond` through, over all connections and both directions together,
  // for `duration`: a slow link, so that transfers take long enough to be caught half-way.
  void Throttle(std::chrono::milliseconds duration, std::size_t bytesPerSecond);
  // The next `count` connections that carry data are closed at both ends after a random number
  // (1 to `maxBytes`) of further bytes in either direction.
  void CutNext(int count, std::size_t maxBytes);
  // Resets every open connection now, and every new one as soon as it is accepted, for
  // `duration`.
  void Blackout(std::chrono::milliseconds duration);
  // Ends every stall, throttle, armed cut and blackout; open connections go on.
  void Calm();

  Stats stats() const;
  // The events recorded since the last call.
  std::vector<Event> TakeEvents();

 private:
  struct Side {
    int fd = -1;
    std::string pending;  // bytes read from the other side, not yet written here
    bool readEnded = false;
    bool shutdownSent = false;
  };
  struct Connection {
    std::uint64_t id = 0;
    Side client;
    Side server;
    std::optional<std::size_t> cutBudget;
    std::string lastRequest;
    std::string requestTail;  // the part of a client line not ended yet
    bool stallCounted = false;
  };
  struct Commands {
    bool resetAll = false;
    int resetOne = 0;
    std::optional<Clock::time_point> stallUntil;
    int cuts = 0;
    std::size_t cutMaxBytes = 0;
    std::optional<Clock::time_point> blackoutUntil;
    std::optional<std::pair<Clock::time_point, std::size_t>> throttle;
    bool calm = false;
  };

  void loop();
  void applyCommands(Clock::time_point now);
  void accept(Clock::time_point now);
  // Moves what can be moved on one connection; false when it ended.
  bool pump(Connection& c);
  bool moveBytes(Connection& c, Side& from, Side& to, bool upward);
  void noteRequest(Connection& c, const char* data, std::size_t n);
  void reset(Connection& c, const char* why);
  void closeQuietly(Connection& c);
  void record(std::string text);
  void command(const std::function<void(Commands&)>& change);

  int upstreamPort_;
  std::string startError_;
  int port_ = 0;
  int listenFd_ = -1;
  int wakeRead_ = -1;
  int wakeWrite_ = -1;

  mutable std::mutex mu_;
  Commands commands_;          // Guarded by mu_.
  bool stopping_ = false;      // Guarded by mu_.
  Stats stats_;                // Guarded by mu_.
  std::vector<Event> events_;  // Guarded by mu_.

  // The proxy's thread alone touches these.
  std::vector<Connection> connections_;
  std::uint64_t nextId_ = 1;
  std::mt19937_64 random_;
  Clock::time_point stallUntil_{};
  Clock::time_point blackoutUntil_{};
  Clock::time_point throttleUntil_{};
  std::size_t throttleRate_ = 0;
  double tokens_ = 0;
  Clock::time_point lastRefill_{};
  bool throttled_ = false;
  int armedCuts_ = 0;
  std::size_t cutMaxBytes_ = 0;

  std::thread thread_;
};

}  // namespace brinmoor::testing
