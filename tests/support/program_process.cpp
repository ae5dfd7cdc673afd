/*
 * Runs a program as a child process with its output captured through pipes. A reader thread
 * appends what arrives to two buffers under mu_ and signals changed_, on which the text waits and
 * Wait sleep. status_ is set once the child has been reaped, and from then on its pid is no longer
 * used, since the system may give it to another process. pid_ and status_ are not guarded by mu_;
 * the reader thread never touches them.
 */
#include "support/program_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

extern char** environ;

namespace brinmoor::testing {
namespace {

using Clock = std::chrono::steady_clock;

// Resetting to -1 makes a second close harmless; the destructor relies on this for streams that
// the reader thread has already closed.
void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Never negative, because poll takes a negative timeout as "wait forever".
int millisUntil(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

ExitStatus decode(int raw) {
  ExitStatus status;
  if (WIFEXITED(raw)) {
    status.exited = true;
    status.code = WEXITSTATUS(raw);
  } else if (WIFSIGNALED(raw)) {
    status.signal = WTERMSIG(raw);
  }
  return status;
}

}  // namespace

// A file that is missing or cannot be opened gives an empty string.
std::string ApiTokenIn(const std::string& dataDir) {
  std::ifstream file(dataDir + "/api-token");
  std::stringstream content;
  content << file.rdbuf();
  std::string text = content.str();
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
    text.pop_back();
  }
  return text;
}

ProgramProcess::ProgramProcess(ProgramOptions options) {
  int outPipe[2] = {-1, -1};
  int errPipe[2] = {-1, -1};
  int wake[2] = {-1, -1};
  // O_CLOEXEC keeps these ends out of other programs started meanwhile; a stray copy of a write
  // end would hold back the end of the output.
  if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0 ||
      pipe2(wake, O_CLOEXEC) != 0) {
    startError_ = std::string("pipe: ") + std::strerror(errno);
    for (int* fd : {&outPipe[0], &outPipe[1], &errPipe[0], &errPipe[1], &wake[0], &wake[1]}) {
      closeFd(*fd);
    }
    return;
  }

  std::map<std::string, std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string_view pair(*entry);
    // Splits at the first "=", so "A=b=c" gives the name A and the value "b=c".
    std::size_t eq = pair.find('=');
    if (eq == std::string_view::npos) continue;
    env[std::string(pair.substr(0, eq))] = std::string(pair.substr(eq + 1));
  }
  // Removal comes before the additions, so a name in both lists ends up set.
  for (const std::string& name : options.unsetEnv) env.erase(name);
  for (const auto& [name, value] : options.env) env[name] = value;
  std::vector<std::string> envText;
  envText.reserve(env.size());
  for (const auto& [name, value] : env) envText.push_back(name + "=" + value);
  // Pointers are taken only once envText is complete, because growing the vector could move the
  // strings and leave them dangling.
  std::vector<char*> envp;
  for (std::string& e : envText) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argText{options.program};
  argText.insert(argText.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv;
  for (std::string& a : argText) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // The duplicates on 1 and 2 do not inherit close-on-exec, so they survive into the program while
  // the original pipe ends close.
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
  if (!options.workingDir.empty()) {
    posix_spawn_file_actions_addchdir_np(&actions, options.workingDir.c_str());
  }
  // The program starts with no signal blocked and the default action for the ones tests send,
  // whatever this process has set.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Without these flags the mask and the default set below would be ignored. Ignored signals stay
  // ignored across an exec, hence the explicit defaults.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int s : {SIGINT, SIGTERM, SIGPIPE, SIGHUP}) sigaddset(&defaults, s);
  posix_spawnattr_setsigdefault(&attr, &defaults);

  int rc = posix_spawn(&pid_, options.program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // While this process holds a write end, the reader would never see the end of the output.
  closeFd(outPipe[1]);
  closeFd(errPipe[1]);
  // posix_spawn returns the error number itself, so errno is not consulted. With pid_ at -1,
  // Signal and Wait do nothing.
  if (rc != 0) {
    pid_ = -1;
    startError_ = "spawn " + options.program + ": " + std::strerror(rc);
    for (int* fd : {&outPipe[0], &errPipe[0], &wake[0], &wake[1]}) closeFd(*fd);
    return;
  }
  // The descriptor becomes readable when the child exits. On a kernel without this call it is -1,
  // and reap falls back to looking repeatedly.
  pidFd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
  out_.fd = outPipe[0];
  err_.fd = errPipe[0];
  wakeRead_ = wake[0];
  wakeWrite_ = wake[1];
  // Started last, since the loop uses the descriptors stored just above.
  reader_ = std::thread([this] { readLoop(); });
}

ProgramProcess::~ProgramProcess() {
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    int raw = 0;
    // Collects the killed child so that no zombie stays behind.
    while (::waitpid(pid_, &raw, 0) < 0 && errno == EINTR) {
    }
  }
  if (reader_.joinable()) {
    char byte = 'x';
    // The child's death alone may not end the loop: a process it started can still hold the pipes
    // open. The join must come before the closes below, as the loop uses these descriptors.
    ssize_t ignored = ::write(wakeWrite_, &byte, 1);
    static_cast<void>(ignored);
    reader_.join();
  }
  closeFd(out_.fd);
  closeFd(err_.fd);
  closeFd(pidFd_);
  closeFd(wakeRead_);
  closeFd(wakeWrite_);
}

void ProgramProcess::readLoop() {
  Stream* streams[] = {&out_, &err_};
  for (;;) {
    pollfd fds[3];
    Stream* polled[2];
    nfds_t n = 0;
    for (Stream* s : streams) {
      if (s->fd < 0) continue;
      polled[n] = s;
      fds[n++] = {s->fd, POLLIN, 0};
    }
    // Both streams have ended, so there is nothing left to read.
    if (n == 0) return;
    fds[n] = {wakeRead_, POLLIN, 0};
    if (::poll(fds, n + 1, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Stops at once, leaving any unread output in the pipes.
    if (fds[n].revents != 0) return;
    for (nfds_t i = 0; i < n; ++i) {
      if (fds[i].revents == 0) continue;
      char buffer[4096];
      ssize_t got = ::read(polled[i]->fd, buffer, sizeof buffer);
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      // Taken after the read, so callers are not held up by it.
      std::lock_guard lock(mu_);
      if (got > 0) {
        polled[i]->data.append(buffer, static_cast<std::size_t>(got));
      } else {
        closeFd(polled[i]->fd);
        polled[i]->ended = true;
      }
      changed_.notify_all();
    }
  }
}

std::string ProgramProcess::Stdout() const {
  std::lock_guard lock(mu_);
  return out_.data;
}

std::string ProgramProcess::Stderr() const {
  std::lock_guard lock(mu_);
  return err_.data;
}

bool ProgramProcess::waitForText(const Stream& stream, std::string_view text, Timeout timeout) {
  std::unique_lock lock(mu_);
  // The end of the stream also ends the wait, so a program that exits early does not cost the full
  // timeout. The search covers all output so far, including text from before the call.
  changed_.wait_for(lock, timeout,
                    [&] { return stream.data.find(text) != std::string::npos || stream.ended; });
  return stream.data.find(text) != std::string::npos;
}

bool ProgramProcess::WaitForStdout(std::string_view text, Timeout timeout) {
  return waitForText(out_, text, timeout);
}

bool ProgramProcess::WaitForStderr(std::string_view text, Timeout timeout) {
  return waitForText(err_, text, timeout);
}

void ProgramProcess::Signal(int signal) {
  // A child that exited but is not reaped yet still owns its pid, so the signal cannot reach
  // another process.
  if (pid_ > 0 && !status_) ::kill(pid_, signal);
}

bool ProgramProcess::reap(Timeout timeout) {
  Clock::time_point deadline = Clock::now() + timeout;
  int raw = 0;
  if (pidFd_ >= 0) {
    pollfd p{pidFd_, POLLIN, 0};
    int ready;
    // The remaining time is computed again after each interruption, so signals do not lengthen the
    // wait.
    while ((ready = ::poll(&p, 1, millisUntil(deadline))) < 0 && errno == EINTR) {
    }
    if (ready == 0) return false;
    while (::waitpid(pid_, &raw, 0) < 0 && errno == EINTR) {
    }
  } else {
    // Without process descriptors, look again every few milliseconds until the deadline.
    for (;;) {
      pid_t done = ::waitpid(pid_, &raw, WNOHANG);
      if (done == pid_) break;
      if (done < 0 && errno != EINTR) return false;
      // Checked after waitpid, so even a zero timeout looks once.
      if (Clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  status_ = decode(raw);
  return true;
}

std::optional<ExitStatus> ProgramProcess::Wait(Timeout timeout) {
  if (status_) return status_;
  if (pid_ <= 0) return std::nullopt;
  Clock::time_point deadline = Clock::now() + timeout;
  if (!reap(timeout)) return std::nullopt;
  std::unique_lock lock(mu_);
  // Waits for the output to end too, so that Stdout and Stderr are complete afterwards. If
  // something still holds a pipe open at the deadline, the status is returned anyway.
  changed_.wait_until(lock, deadline, [&] { return out_.ended && err_.ended; });
  return status_;
}

std::string ProgramProcess::BuiltProgram(std::string_view name) {
  return std::string(BRINMOOR_BUILD_DIR) + "/" + std::string(name);
}

}  // namespace brinmoor::testing
