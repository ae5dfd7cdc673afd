// The real program in the fault run: build/brinmoor-sync with -skipTray, a home, settings file
// and data folder of its own below `dir`, short settle, retry and poll periods, started,
// killed (SIGKILL) and started again on the same web port and store; its web interface for
// creating the profile, reading its status and the activity log; and the standard error of
// every instance it ran, for the sanitizer check.
//
// Used from the driver's thread only. Every instance is killed and reaped when the object goes.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/program_process.h"

namespace brinmoor::chaos {

using Json = nlohmann::ordered_json;

struct WebAnswer {
  int status = 0;  // 0 when no answer came
  std::string body;
};

class ProgramUnderTest {
 public:
  explicit ProgramUnderTest(std::filesystem::path dir);
  ~ProgramUnderTest();

  // Starts an instance without waiting for it; false with the reason when it cannot be spawned.
  bool Start(std::string& why);
  // Waits until the web interface answers (true), the instance ends, or the deadline passes.
  bool WaitServing(std::chrono::milliseconds deadline);
  bool running();
  // SIGKILL, then reaps it.
  void Kill();
  // An interrupt, then waits (SIGKILL at the deadline); how it ended, as text.
  std::string Stop(std::chrono::milliseconds deadline);
  // When the running instance ended by itself: how, as text; empty otherwise.
  std::string EndedByItself();

  WebAnswer Call(const std::string& method, const std::string& target,
                 const std::string& body = "");
  // The status word of the profile and its count ("Synchronized (0)", ...), or what went wrong.
  std::string StatusWord(const std::string& id);
  // The one word of the profile's state ("synchronized", "syncing", ...) with its reason, or
  // what went wrong.
  std::string SyncWord(const std::string& id);
  // Why the profile is not in step: its "reason", "details", "failed" and "failedCount" as one
  // line of JSON, or what went wrong.
  std::string WhyNotInStep(const std::string& id);
  // What the profile is doing ("running", "awaitingConfirmation", ...), or what went wrong.
  std::string State(const std::string& id);
  // The user's word on a burst of deletions the profile holds: let them go on.
  bool ConfirmDeletions(const std::string& id);
  // The newest `count` activity-log entries, oldest first, one line each.
  std::vector<std::string> LogTail(int count);

  // Sanitizer reports in the standard error of every instance so far, one line each.
  std::vector<std::string> SanitizerReports();
  // The last `lines` lines of the running (or last) instance's standard error.
  std::string StderrTail(std::size_t lines);
  int starts() const { return starts_; }

 private:
  void keepOutput();
  // The profile's status object ("data" of /profile/status/), or null with `failure` saying what
  // went wrong in asking for it.
  Json statusData(const std::string& id, std::string& failure);

  std::filesystem::path dir_;
  int port_ = 0;
  std::unique_ptr<testing::ProgramProcess> process_;
  std::vector<std::string> pastStderr_;
  int starts_ = 0;
};

}  // namespace brinmoor::chaos
