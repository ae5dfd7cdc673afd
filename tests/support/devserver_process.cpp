/*
 * Starts a server binary as a child process for a test, learns its address from the first line it
 * prints, and drives its test endpoints over plain sockets. The constructor does the whole start
 * and leaves either a port or a start error, so a caller checks ok() before anything else. The
 * fault and count methods all go through testRequest, which opens a new connection for each call
 * and refuses once the port is 0. Stop clears the port and the pid, after which those methods
 * report failure without touching the network.
 */
#include "support/devserver_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sodium.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

extern char** environ;

namespace brinmoor::testing {
namespace {

// The encoded length from libsodium counts a terminating zero, so three input bytes give a buffer
// of five and a result of four characters once the last one is dropped.
std::string base64(const std::string& in) {
  std::string out(sodium_base64_ENCODED_LEN(in.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(in.data()),
                    in.size(), sodium_base64_VARIANT_ORIGINAL);
  out.pop_back();  // the terminating zero
  return out;
}

// Wraps the text in quotes and escapes quotes and backslashes, so a"b becomes "a\"b".
std::string jsonText(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// Reads one line from `fd`, waiting at most `limit` in all.
bool readLine(int fd, std::string& line, std::chrono::milliseconds limit) {
  // The deadline is fixed once and the remaining time is worked out again on each pass, so slow
  // single bytes or interrupted polls cannot stretch the wait beyond the limit.
  auto deadline = std::chrono::steady_clock::now() + limit;
  char c;
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    // Reading one byte at a time leaves everything after the newline in the descriptor, which lets
    // testRequest call this again for the next line. Characters are appended to the caller's
    // string and stay there on a false return, so an unterminated last line is not lost.
    ssize_t got = ::read(fd, &c, 1);
    if (got <= 0) return false;
    if (c == '\n') return true;
    line += c;
  }
}

}  // namespace

DevServerProcess::DevServerProcess() : DevServerProcess(Options()) {}

DevServerProcess::DevServerProcess(Options options) : options_(std::move(options)) {
  // Made even when the test gives its own root, because the password file and the server's log
  // live here. The default root is a subfolder, which keeps those two files outside it.
  own_ = std::make_unique<TempDir>();
  root_ = options_.root.empty() ? own_->path() / "root" : options_.root;
  std::filesystem::create_directories(root_);
  std::filesystem::path passwordFile = own_->path() / "password";
  WriteFile(passwordFile, options_.password + "\n");
  std::filesystem::permissions(
      passwordFile, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  int out[2];
  // Close-on-exec keeps both original pipe ends out of the child; the copy that dup2 puts on its
  // standard output does not carry the flag.
  if (::pipe2(out, O_CLOEXEC) != 0) {
    startError_ = std::string("pipe: ") + std::strerror(errno);
    return;
  }
  std::string binary = BRINMOOR_BUILD_DIR "/brinmoor-devserver";
  std::vector<std::string> args = {binary,
                                   "--root",
                                   root_.string(),
                                   "--listen",
                                   "127.0.0.1:" + std::to_string(options_.port),
                                   "--user",
                                   options_.user,
                                   "--password-file",
                                   passwordFile.string()};
  if (options_.faults) args.push_back("--faults");
  if (options_.fractions) args.push_back("--fractions");
  if (!options_.zone.empty()) {
    args.push_back("--zone");
    args.push_back(options_.zone);
  }
  // These pointers refer into the strings of args, so args must not change or go away before the
  // spawn. The list ends with a null pointer, as posix_spawn requires.
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  // Its errors go to a file beside its root, never to the test's own output: a server left
  // behind by a test that aborted would otherwise keep that output open and hold up the runner.
  const std::string logFile = (passwordFile.parent_path() / "devserver.log").string();
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, logFile.c_str(),
                                   O_WRONLY | O_CREAT | O_APPEND, 0600);
  int rc = posix_spawn(&pid_, binary.c_str(), &actions, nullptr, argv.data(), environ);
  // The parent's write end is closed next. If it stayed open, a server that died early would never
  // produce end of file, and readLine would wait its full 20 seconds.
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  // posix_spawn returns its error code instead of setting errno. Resetting the pid makes a later
  // Stop do nothing.
  if (rc != 0) {
    ::close(out[0]);
    pid_ = -1;
    startError_ = "spawn " + binary + ": " + std::strerror(rc);
    return;
  }
  std::string line;
  bool got = readLine(out[0], line, std::chrono::seconds(20));
  ::close(out[0]);
  std::string prefix = "http://127.0.0.1:";
  if (!got || !line.starts_with(prefix)) {
    startError_ = "the stand-in server printed no address (got \"" + line + "\")";
    Stop();
    return;
  }
  baseUrl_ = line;
  port_ = std::stoi(line.substr(prefix.size()));
}

DevServerProcess::~DevServerProcess() {
  // Runs before the members are destroyed, so the server has ended by the time own_ goes.
  Stop();
}

void DevServerProcess::Stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  int status = 0;
  // A zero result means the child is still running; its pid means it has been reaped, and an error
  // ends the loop too.
  while (::waitpid(pid_, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Forgetting the pid makes a second Stop harmless and prevents a signal to an unrelated process
  // that later gets the same number.
  pid_ = -1;
  port_ = 0;
}

bool DevServerProcess::InjectFault(const std::string& method, const std::string& prefix, int count,
                                   FaultAction action, int status,
                                   std::chrono::milliseconds delay) {
  return addFault(method, prefix, 0, count, action, status, delay);
}

bool DevServerProcess::FailNth(const std::string& method, const std::string& prefix, int n,
                               FaultAction action, int status) {
  // The third match, for example, becomes a rule that skips 2 requests and applies to 1. An n
  // below 1 returns false without sending anything.
  return n >= 1 && addFault(method, prefix, n - 1, 1, action, status, std::chrono::milliseconds(0));
}

std::optional<bool> DevServerProcess::FaultsUsedUp() {
  std::string answer;
  if (!testRequest("GET", "/_devserver/faults", "", &answer)) return std::nullopt;
  // The answer is {"status":"success","data":[rules...]}.
  return answer.find("\"data\":[]") != std::string::npos;
}

bool DevServerProcess::addFault(const std::string& method, const std::string& prefix, int after,
                                int count, FaultAction action, int status,
                                std::chrono::milliseconds delay) {
  // Indexed by the numeric value of FaultAction, so the order must match the enum: kDelay is 2 and
  // picks "delay". A new action needs an entry at the same position.
  static constexpr const char* kActions[] = {"status", "reset", "delay", "lose-answer"};
  std::string body = "{\"method\":" + jsonText(method) + ",\"prefix\":" + jsonText(prefix) +
                     ",\"after\":" + std::to_string(after) + ",\"count\":" + std::to_string(count) +
                     ",\"action\":\"" + kActions[static_cast<int>(action)] +
                     "\",\"status\":" + std::to_string(status) +
                     ",\"delayMs\":" + std::to_string(delay.count()) + "}";
  return testRequest("POST", "/_devserver/faults", body);
}

bool DevServerProcess::ClearFaults() {
  return testRequest("DELETE", "/_devserver/faults", "");
}

std::optional<DevServerProcess::RequestCounts> DevServerProcess::Requests() {
  std::string answer;
  if (!testRequest("GET", "/_devserver/requests", "", &answer)) return std::nullopt;
  // The answer is {"status":"success","data":{"property":N,...}}.
  auto count = [&](const std::string& kind) {
    std::size_t at = answer.find("\"" + kind + "\":");
    // The 3 covers the two quotes and the colon: for "move":7 the number starts 4 + 3 characters
    // after the match, and atoi stops at the following comma or brace. A kind absent from the
    // answer gives -1, distinct from a true zero.
    return at == std::string::npos ? -1 : std::atoi(answer.c_str() + at + kind.size() + 3);
  };
  RequestCounts c;
  c.property = count("property");
  c.listing = count("listing");
  c.download = count("download");
  c.upload = count("upload");
  c.folder = count("folder");
  c.move = count("move");
  c.deleted = count("delete");
  c.token = count("token");
  return c;
}

bool DevServerProcess::ClearRequestCounts() {
  return testRequest("DELETE", "/_devserver/requests", "");
}

bool DevServerProcess::testRequest(const std::string& method, const std::string& path,
                                   const std::string& body, std::string* answerBody) {
  if (!ok()) return false;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port_));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string answer;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    std::string request =
        method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + "Authorization: Basic " +
        base64(options_.user + ":" + options_.password) +
        "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
        "\r\nConnection: close\r\n\r\n" + body;
    // MSG_NOSIGNAL turns a connection closed by the server into a failed send instead of a SIGPIPE
    // that would end the test program.
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
        static_cast<ssize_t>(request.size())) {
      readLine(fd, answer, std::chrono::seconds(10));
      // The connection closes after the answer, so its body runs to the end of the stream.
      std::string rest;
      while (answerBody != nullptr && readLine(fd, rest, std::chrono::seconds(10))) rest += '\n';
      if (answerBody != nullptr) {
        std::size_t bodyStart = rest.find("\r\n\r\n");
        *answerBody = bodyStart == std::string::npos ? rest : rest.substr(bodyStart + 4);
      }
    }
  }
  ::close(fd);
  // The status line is still empty if connecting or sending failed, so those cases return false as
  // well.
  return answer.starts_with("HTTP/1.1 2");
}

}  // namespace brinmoor::testing
