// The real program as a user starts it from a shell, for the benchmarks that drive its web
// interface: with -skipTray, HOME in WORKDIR/home and XDG_CONFIG_HOME in WORKDIR/config (the
// rest of the environment as it is), its output thrown away.
//
// Used from one thread. A program still running when the object goes gets SIGTERM and is
// waited for.
#pragma once

#include <sys/types.h>

#include <string>

namespace brinmoor::bench {

class Program {
 public:
  Program(const std::string& path, const std::string& workdir);
  ~Program() { Stop(); }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  // False when it could not be spawned.
  bool spawned() const { return spawned_; }
  pid_t pid() const { return pid_; }
  // False once it has ended (it is reaped then).
  bool Running();
  // SIGTERM, then waits until it has ended.
  void Stop();

 private:
  bool spawned_ = false;
  pid_t pid_ = -1;
};

}  // namespace brinmoor::bench
