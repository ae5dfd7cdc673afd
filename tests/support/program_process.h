// A program started by a test: its arguments and environment, its standard output and standard
// error captured as they come, signals sent to it, and its end awaited with a deadline. The
// program is killed (SIGKILL) and reaped when the object goes, so a failing test never leaves it
// running.
//
// Threading: one thread reads both output streams; every method may be called from the test's
// thread while it runs. Linux only, like the program-level tests that use it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace brinmoor::testing {

struct ProgramOptions {
  std::string program;                     // path of the executable
  std::vector<std::string> args;           // the arguments after the program's name
  std::map<std::string, std::string> env;  // set on top of this process's environment
  std::vector<std::string> unsetEnv;       // removed from it
  std::string workingDir;                  // empty: this process's current folder
};

// How the program ended: its exit status, or the signal that killed it.
struct ExitStatus {
  bool exited = false;
  int code = -1;   // when exited
  int signal = 0;  // when killed by a signal
};

// The secret that lets a caller into the web interface of the program whose data folder (the
// folder of its settings file) is `dataDir`: the trimmed content of its file "api-token";
// empty while the program has not made it. Sent as "Authorization: Bearer <secret>".
std::string ApiTokenIn(const std::string& dataDir);

class ProgramProcess {
 public:
  using Timeout = std::chrono::milliseconds;

  // Starts the program at once; startError() says whether that failed.
  explicit ProgramProcess(ProgramOptions options);
  ~ProgramProcess();
  ProgramProcess(const ProgramProcess&) = delete;
  ProgramProcess& operator=(const ProgramProcess&) = delete;

  // Empty when the program started, otherwise what went wrong.
  const std::string& startError() const { return startError_; }
  pid_t pid() const { return pid_; }

  // What the program has written so far.
  std::string Stdout() const;
  std::string Stderr() const;

  // Waits until the stream holds `text` (true), or the deadline passes or the stream ends
  // without it (false).
  bool WaitForStdout(std::string_view text, Timeout timeout);
  bool WaitForStderr(std::string_view text, Timeout timeout);

  // Sends `signal` to the program (nothing once it has been reaped).
  void Signal(int signal);

  // Waits for the program to end and for both streams to be read to their end. Null when it is
  // still running at the deadline. Once ended, every later call returns the same status.
  std::optional<ExitStatus> Wait(Timeout timeout);

  // The path of a program built into the build folder's top level (brinmoor-sync and the
  // stand-in server sit there).
  static std::string BuiltProgram(std::string_view name);

 private:
  struct Stream {
    int fd = -1;
    std::string data;    // Guarded by mu_.
    bool ended = false;  // Guarded by mu_.
  };

  void readLoop();
  bool waitForText(const Stream& stream, std::string_view text, Timeout timeout);
  bool reap(Timeout timeout);

  std::string startError_;
  pid_t pid_ = -1;
  int pidFd_ = -1;
  int wakeRead_ = -1;
  int wakeWrite_ = -1;
  mutable std::mutex mu_;
  std::condition_variable changed_;
  Stream out_;
  Stream err_;
  std::optional<ExitStatus> status_;  // Set once reaped; only the test's thread touches it.
  std::thread reader_;
};

}  // namespace brinmoor::testing
