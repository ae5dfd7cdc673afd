/*
 * Passes bytes between clients and a server on the loopback and disturbs their connections on
 * demand: it resets, stalls, slows or cuts them, or turns new ones away. The constructor starts
 * one thread that runs loop, and while it runs it alone touches the connections and timers. The
 * public calls that disturb only leave a wish in commands_ and write a byte to a pipe that wakes
 * the poll; applyCommands then takes the wishes over. Bytes go through pump, which calls moveBytes
 * once for each direction. mu_ guards what the threads share: commands_, stats_, events_ and
 * stopping_.
 */
#include "support/fault_proxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "support/http_probe.h"

namespace brinmoor::testing {
namespace {

// What one direction may hold before the proxy stops reading from its source: the source then
// feels the back-pressure as it would from a slow peer.
constexpr std::size_t kPendingCap = 256 * 1024;
// Events beyond this number are dropped until TakeEvents empties the list, which bounds the memory
// of a long run.
constexpr std::size_t kEventCap = 100000;
// noteRequest keeps this much of a line and drops the rest, so a body without line breaks cannot
// pile up.
constexpr std::size_t kLineCap = 512;

// The -1 marks the socket as closed for the rest of the code. A second call then does nothing,
// instead of closing a number the system may have given to another socket.
void closeSocket(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Closes so that the peer gets an RST instead of a FIN.
void closeWithReset(int& fd) {
  if (fd < 0) return;
  // Linger switched on with zero seconds makes close discard unsent data and send the RST.
  linger l{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  closeSocket(fd);
}

void setNonBlocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  // Without TCP_NODELAY small pieces could be held back, a delay no test asked for.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

int pollMillis(FaultProxy::Clock::time_point now, FaultProxy::Clock::time_point then) {
  // The cast drops fractions, so 1 is added: with 0.4 ms left poll waits 1 ms instead of spinning
  // on 0. A time 5 ms past gives -4, clamped to 0; 2500 ms left gives 1000, after which the loop
  // works out the rest anew.
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(then - now).count();
  return static_cast<int>(std::clamp<std::int64_t>(left + 1, 0, 1000));
}

}  // namespace

FaultProxy::FaultProxy(int upstreamPort, std::uint64_t seed)
    : upstreamPort_(upstreamPort), random_(seed) {
  int wake[2];
  // Non-blocking at both ends: a full pipe must not hold up command, and the loop reads until the
  // pipe is empty.
  if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    startError_ = std::string("pipe: ") + std::strerror(errno);
    return;
  }
  wakeRead_ = wake[0];
  wakeWrite_ = wake[1];
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in addr = LoopbackAddress(0);
  socklen_t length = sizeof addr;
  // The system picks a free port, and getsockname reads back which one it was.
  if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listenFd_, 128) != 0 ||
      ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &length) != 0) {
    // The text is made before closeSocket, which may change errno.
    startError_ = std::string("listen: ") + std::strerror(errno);
    closeSocket(listenFd_);
    return;
  }
  port_ = ntohs(addr.sin_port);
  // Started last, because loop uses the descriptors set up above. A start that failed has returned
  // earlier and has no thread.
  thread_ = std::thread([this] { loop(); });
}

// The order matters: first the flag, then the byte that wakes a poll waiting without limit, then
// the join. Only after it may connections_ and the descriptors be touched here, since loop uses
// them without a lock.
FaultProxy::~FaultProxy() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  if (wakeWrite_ >= 0) {
    char byte = 'x';
    static_cast<void>(::write(wakeWrite_, &byte, 1));
  }
  if (thread_.joinable()) thread_.join();
  for (Connection& c : connections_) {
    closeSocket(c.client.fd);
    closeSocket(c.server.fd);
  }
  closeSocket(listenFd_);
  closeSocket(wakeRead_);
  closeSocket(wakeWrite_);
}

std::string FaultProxy::baseUrl() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

void FaultProxy::command(const std::function<void(Commands&)>& change) {
  {
    std::lock_guard lock(mu_);
    change(commands_);
  }
  // Written after the change, so the woken loop finds it. If the pipe is full the write fails, but
  // the bytes already in it wake the poll just as well.
  char byte = 'c';
  static_cast<void>(::write(wakeWrite_, &byte, 1));
}

void FaultProxy::ResetAll() {
  command([](Commands& c) { c.resetAll = true; });
}

void FaultProxy::ResetOne() {
  command([](Commands& c) { ++c.resetOne; });
}

void FaultProxy::Stall(std::chrono::milliseconds duration) {
  Clock::time_point until = Clock::now() + duration;
  // Overlapping stalls merge and the later end wins: 5 s followed at once by 1 s still lasts 5 s.
  command([until](Commands& c) { c.stallUntil = std::max(c.stallUntil.value_or(until), until); });
}

void FaultProxy::Throttle(std::chrono::milliseconds duration, std::size_t bytesPerSecond) {
  Clock::time_point until = Clock::now() + duration;
  command([until, bytesPerSecond](Commands& c) {
    // Here the last call wins, with its duration and its rate. A rate of 0 would never fill the
    // bucket, hence the minimum of 1.
    c.throttle = std::make_pair(until, std::max<std::size_t>(bytesPerSecond, 1));
  });
}

void FaultProxy::CutNext(int count, std::size_t maxBytes) {
  command([count, maxBytes](Commands& c) {
    // Counts add up over calls, while the latest limit holds for all cuts still armed. The limit
    // is at least 1 because the draw in moveBytes starts at 1.
    c.cuts += count;
    c.cutMaxBytes = std::max<std::size_t>(maxBytes, 1);
  });
}

void FaultProxy::Blackout(std::chrono::milliseconds duration) {
  Clock::time_point until = Clock::now() + duration;
  command(
      [until](Commands& c) { c.blackoutUntil = std::max(c.blackoutUntil.value_or(until), until); });
}

void FaultProxy::Calm() {
  command([](Commands& c) {
    // Drops the wishes not yet taken over. Those made after Calm still act, because applyCommands
    // deals with calm first.
    c = Commands{};
    c.calm = true;
  });
}

FaultProxy::Stats FaultProxy::stats() const {
  std::lock_guard lock(mu_);
  return stats_;
}

std::vector<FaultProxy::Event> FaultProxy::TakeEvents() {
  std::lock_guard lock(mu_);
  return std::exchange(events_, {});
}

void FaultProxy::record(std::string text) {
  std::lock_guard lock(mu_);
  if (events_.size() < kEventCap) events_.push_back({Clock::now(), std::move(text)});
}

void FaultProxy::applyCommands(Clock::time_point now) {
  Commands taken;
  {
    std::lock_guard lock(mu_);
    // Takes all wishes in one step and carries them out without holding mu_, which reset and
    // record lock themselves.
    taken = std::exchange(commands_, {});
  }
  if (taken.calm) {
    stallUntil_ = blackoutUntil_ = throttleUntil_ = Clock::time_point{};
    armedCuts_ = 0;
    // A budget already given to a connection has to go too, or a cut could still strike after
    // Calm.
    for (Connection& c : connections_) c.cutBudget.reset();
  }
  if (taken.blackoutUntil) {
    blackoutUntil_ = std::max(blackoutUntil_, *taken.blackoutUntil);
    // A blackout also ends the connections already open; accept then turns new ones away until it
    // is over.
    taken.resetAll = true;
  }
  if (taken.resetAll) {
    for (Connection& c : connections_) reset(c, "reset");
  }
  for (int i = 0; i < taken.resetOne; ++i) {
    // Built anew each round because reset closes one: with 2 open and 3 asked for, both are reset
    // and the loop stops.
    std::vector<Connection*> open;
    for (Connection& c : connections_) {
      if (c.client.fd >= 0) open.push_back(&c);
    }
    if (open.empty()) break;
    reset(*open[std::uniform_int_distribution<std::size_t>(0, open.size() - 1)(random_)], "reset");
  }
  if (taken.stallUntil && *taken.stallUntil > now) {
    stallUntil_ = std::max(stallUntil_, *taken.stallUntil);
    std::size_t held = 0;
    for (Connection& c : connections_) {
      if (c.client.fd >= 0) ++held;
    }
    {
      std::lock_guard lock(mu_);
      stats_.stalled += held;
    }
    record("stall of " + std::to_string(held) + " open connections for " +
           std::to_string(
               std::chrono::duration_cast<std::chrono::milliseconds>(*taken.stallUntil - now)
                   .count()) +
           " ms");
  }
  if (taken.throttle && taken.throttle->first > now) {
    throttleUntil_ = taken.throttle->first;
    throttleRate_ = taken.throttle->second;
    // Starting empty makes the throttle bite at once, with no tokens left over from an earlier
    // one.
    tokens_ = 0;
    lastRefill_ = now;
    record(
        "throttle to " + std::to_string(throttleRate_) + " bytes/s for " +
        std::to_string(
            std::chrono::duration_cast<std::chrono::milliseconds>(throttleUntil_ - now).count()) +
        " ms");
  }
  if (taken.cuts > 0) {
    armedCuts_ += taken.cuts;
    cutMaxBytes_ = taken.cutMaxBytes;
  }
}

void FaultProxy::accept(Clock::time_point now) {
  // Takes all waiting connections; the listener is non-blocking, so accept4 fails once none is
  // left.
  for (;;) {
    int client = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (client < 0) return;
    std::uint64_t id = nextId_++;
    {
      std::lock_guard lock(mu_);
      ++stats_.connections;
    }
    if (now < blackoutUntil_) {
      closeWithReset(client);
      {
        std::lock_guard lock(mu_);
        ++stats_.turnedAway;
      }
      record("turned away #" + std::to_string(id) + " (blackout)");
      continue;
    }
    int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr = LoopbackAddress(upstreamPort_);
    // Loopback connects at once or is refused at once, so a blocking connect cannot hold the
    // proxy's thread.
    if (server < 0 || ::connect(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      record("upstream refused #" + std::to_string(id) + ": " + std::strerror(errno));
      closeSocket(server);
      closeWithReset(client);
      continue;
    }
    setNonBlocking(client);
    setNonBlocking(server);
    Connection c;
    c.id = id;
    c.client.fd = client;
    c.server.fd = server;
    // A connection made during a stall is accepted and counted as stalled, but loop moves no bytes
    // for it until the stall ends.
    if (now < stallUntil_) {
      std::lock_guard lock(mu_);
      ++stats_.stalled;
    }
    connections_.push_back(std::move(c));
  }
}

// Keeps the latest request for the event texts. A line may be spread over several reads, so its
// unfinished part waits in requestTail. "GET /a HTTP/1.1" leaves "GET /a"; a line without both a
// listed method and the version mark, such as a header, changes nothing.
void FaultProxy::noteRequest(Connection& c, const char* data, std::size_t n) {
  static constexpr const char* kMethods[] = {"GET ", "PUT ", "POST ", "DELETE ", "HEAD "};
  for (std::size_t i = 0; i < n; ++i) {
    if (data[i] != '\n') {
      if (c.requestTail.size() < kLineCap) c.requestTail += data[i];
      continue;
    }
    std::string line = std::exchange(c.requestTail, {});
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // An upload names its file in the body's part header, not in the request line.
    if (std::size_t file = line.find("filename=\""); file != std::string::npos) {
      // The 10 skips filename=" with its opening quote. The name is added to the request already
      // kept, and the next request line replaces both.
      std::size_t end = line.find('"', file + 10);
      if (end != std::string::npos) {
        c.lastRequest += " (file " + line.substr(file + 10, end - file - 10) + ")";
      }
      continue;
    }
    std::size_t version = line.rfind(" HTTP/1.");
    if (version == std::string::npos) continue;
    for (const char* m : kMethods) {
      if (line.starts_with(m)) {
        c.lastRequest = line.substr(0, version);
        break;
      }
    }
  }
}

void FaultProxy::reset(Connection& c, const char* why) {
  // A closed connection stays in the list until the end of the loop's round, so this check keeps
  // it from being counted twice.
  if (c.client.fd < 0) return;
  closeWithReset(c.client.fd);
  closeWithReset(c.server.fd);
  {
    std::lock_guard lock(mu_);
    ++stats_.resets;
  }
  record(std::string(why) + " #" + std::to_string(c.id) + " (" + c.lastRequest + ")");
}

// Unlike closeWithReset it sets no zero linger, so the close itself does not discard bytes still
// to be sent.
void FaultProxy::closeQuietly(Connection& c) {
  closeSocket(c.client.fd);
  closeSocket(c.server.fd);
}

// Carries bytes one way. to.pending holds what was read from one side and not yet taken by the
// other; it is offered first, which keeps the order. False means the connection has been closed.
bool FaultProxy::moveBytes(Connection& c, Side& from, Side& to, bool upward) {
  if (!to.pending.empty()) {
    ssize_t sent = ::send(to.fd, to.pending.data(), to.pending.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno != EAGAIN && errno != EINTR) {
      // One end went away abruptly: the other learns it the same way.
      closeWithReset(c.client.fd);
      closeWithReset(c.server.fd);
      return false;
    }
    if (sent > 0) to.pending.erase(0, static_cast<std::size_t>(sent));
  }
  // The cap is tested before each read, so pending can pass it by almost one buffer: at most 256
  // KiB less one byte, plus 64 KiB.
  while (!from.readEnded && to.pending.size() < kPendingCap) {
    char buffer[64 * 1024];
    std::size_t room = sizeof buffer;
    if (throttled_) room = std::min(room, static_cast<std::size_t>(tokens_));
    // A recv of length 0 would answer 0, which is taken below for the end of the stream. The cast
    // makes 0 of, say, 0.7 tokens.
    if (room == 0) break;
    ssize_t got = ::recv(from.fd, buffer, room, 0);
    if (got < 0) {
      if (errno == EAGAIN || errno == EINTR) break;
      closeWithReset(c.client.fd);
      closeWithReset(c.server.fd);
      return false;
    }
    if (got == 0) {
      from.readEnded = true;
      break;
    }
    std::size_t n = static_cast<std::size_t>(got);
    if (throttled_) tokens_ -= static_cast<double>(n);
    if (upward) noteRequest(c, buffer, n);
    // An armed cut goes to the first connection that receives bytes and has no budget yet. Both
    // directions then draw on that one budget.
    if (!c.cutBudget && armedCuts_ > 0) {
      --armedCuts_;
      c.cutBudget = std::uniform_int_distribution<std::size_t>(1, cutMaxBytes_)(random_);
    }
    // With a budget of 1000, a read of 600 leaves 400; if the next read brings 500, its first 400
    // are passed on and the connection closes.
    if (c.cutBudget && n >= *c.cutBudget) {
      std::size_t passed = *c.cutBudget;
      to.pending.append(buffer, passed);
      static_cast<void>(::send(to.fd, to.pending.data(), to.pending.size(), MSG_NOSIGNAL));
      closeQuietly(c);
      {
        std::lock_guard lock(mu_);
        ++stats_.cuts;
      }
      record("cut #" + std::to_string(c.id) + " " + (upward ? "upload" : "download") + " after " +
             std::to_string(passed) + " more bytes (" + c.lastRequest + ")");
      return false;
    }
    if (c.cutBudget) *c.cutBudget -= n;
    {
      std::lock_guard lock(mu_);
      (upward ? stats_.bytesUp : stats_.bytesDown) += n;
    }
    to.pending.append(buffer, n);
    // Tried at once instead of waiting for the next poll; what the socket does not take stays in
    // pending for the next call.
    ssize_t sent = ::send(to.fd, to.pending.data(), to.pending.size(), MSG_NOSIGNAL);
    if (sent > 0) to.pending.erase(0, static_cast<std::size_t>(sent));
  }
  // The end of the stream is passed on only after the last byte. Just this direction is shut, so a
  // client that has finished sending still gets its answer.
  if (from.readEnded && to.pending.empty() && !to.shutdownSent) {
    ::shutdown(to.fd, SHUT_WR);
    to.shutdownSent = true;
  }
  return true;
}

bool FaultProxy::pump(Connection& c) {
  if (c.client.fd < 0) return false;
  if (!moveBytes(c, c.client, c.server, true)) return false;
  if (!moveBytes(c, c.server, c.client, false)) return false;
  // One finished direction is not enough to close: both must have ended, with nothing left to
  // deliver.
  if (c.client.readEnded && c.server.readEnded && c.client.pending.empty() &&
      c.server.pending.empty()) {
    closeQuietly(c);
    return false;
  }
  return true;
}

void FaultProxy::loop() {
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (stopping_) return;
    }
    Clock::time_point now = Clock::now();
    applyCommands(now);
    // During a stall the connections are left out of the poll and nothing is read from them, so
    // their bytes wait in the system's socket buffers.
    const bool stalled = now < stallUntil_;
    throttled_ = now < throttleUntil_;
    if (throttled_) {
      // A bucket of a tenth of a second's bytes, so the link never bursts far above its rate.
      double rate = static_cast<double>(throttleRate_);
      // At 1000 bytes/s the bucket holds 100 and 20 ms add 20. The floor of 1 matters below 10
      // bytes/s: at 5 the bucket would hold 0.5, and canRead would never become true.
      tokens_ = std::min(std::max(rate / 10, 1.0),
                         tokens_ + rate * std::chrono::duration<double>(now - lastRefill_).count());
      lastRefill_ = now;
    }
    const bool canRead = !throttled_ || tokens_ >= 1;

    std::vector<pollfd> fds;
    fds.push_back({wakeRead_, POLLIN, 0});
    fds.push_back({listenFd_, POLLIN, 0});
    if (!stalled) {
      for (const Connection& c : connections_) {
        auto events = [canRead](const Side& self, const Side& other) {
          short e = 0;
          // Asks only for what can be acted on. POLLIN without room, or POLLOUT with nothing to
          // send, would make poll return at once over and over.
          if (canRead && !self.readEnded && other.pending.size() < kPendingCap) e |= POLLIN;
          if (!self.pending.empty()) e |= POLLOUT;
          return e;
        };
        fds.push_back({c.client.fd, events(c.client, c.server), 0});
        fds.push_back({c.server.fd, events(c.server, c.client), 0});
      }
    }
    // No limit is needed by default, since commands arrive through the pipe. An empty bucket is
    // looked at again after 10 ms, when it may have refilled.
    int timeout = -1;
    if (stalled) timeout = pollMillis(now, stallUntil_);
    if (!stalled && !canRead) timeout = 10;
    if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) return;
    if (fds[0].revents != 0) {
      char drain[256];
      // Emptied completely, as a byte left behind would wake the next poll for nothing.
      while (::read(wakeRead_, drain, sizeof drain) > 0) {
      }
    }
    now = Clock::now();
    // A command that woke the poll acts before the connections it was meant for are taken.
    applyCommands(now);
    if (fds[1].revents != 0) accept(now);
    // Catches a stall that arrived during the poll, before pump moves another byte.
    if (now < stallUntil_) continue;
    if (!stalled) {
      // An end that failed (an RST after its last byte was read) would wake every poll again.
      for (std::size_t i = 0; i + 2 < fds.size(); i += 2) {
        // fds starts with the pipe and the listener, so i = 2 means entries 4 and 5 and connection
        // 1. The indices still match here because accept only appends and closed connections are
        // erased at the end of a round.
        Connection& c = connections_[i / 2];
        if (((fds[i + 2].revents | fds[i + 3].revents) & (POLLERR | POLLNVAL)) != 0) {
          closeWithReset(c.client.fd);
          closeWithReset(c.server.fd);
        }
      }
    }
    // Pumps each connection whatever poll reported; on an idle one recv fails with EAGAIN and
    // nothing happens.
    for (Connection& c : connections_) pump(c);
    std::erase_if(connections_, [](const Connection& c) { return c.client.fd < 0; });
  }
}

}  // namespace brinmoor::testing
