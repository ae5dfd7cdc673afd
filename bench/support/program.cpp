/*
 * Spawns a child process with its own HOME and configuration folder and later reaps it. The
 * methods share pid_, which holds the child's id until it has been reaped and is -1 otherwise, so
 * Running and Stop may be called repeatedly and in either order.
 */
#include "support/program.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

extern char** environ;

namespace brinmoor::bench {

Program::Program(const std::string& path, const std::string& workdir) {
  std::vector<std::string> args{path, "-skipTray"};
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    // Inherited values are left out because a second entry of the same name would make the child's
    // lookup ambiguous.
    if (!entry.starts_with("HOME=") && !entry.starts_with("XDG_CONFIG_HOME=")) {
      env.push_back(entry);
    }
  }
  env.push_back("HOME=" + workdir + "/home");
  env.push_back("XDG_CONFIG_HOME=" + workdir + "/config");
  std::vector<char*> argv;
  std::vector<char*> envp;
  // These pointers lead into the strings of args and env, so neither vector may change before
  // posix_spawn returns.
  for (std::string& a : args) argv.push_back(a.data());
  for (std::string& e : env) envp.push_back(e.data());
  argv.push_back(nullptr);
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  spawned_ = posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv.data(), envp.data()) == 0;
  posix_spawn_file_actions_destroy(&actions);
  if (!spawned_) pid_ = -1;
}

bool Program::Running() {
  if (pid_ < 0) return false;
  int status = 0;
  // With WNOHANG, waitpid gives 0 while the child runs.
  if (::waitpid(pid_, &status, WNOHANG) == pid_) pid_ = -1;
  return pid_ >= 0;
}

void Program::Stop() {
  if (pid_ < 0) return;
  ::kill(pid_, SIGTERM);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
}

}  // namespace brinmoor::bench
