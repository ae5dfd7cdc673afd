// Fault injection for reliability tests, enabled by --faults: rules that make the next N
// requests of a method and path prefix (or the N after the first few, so a test can fail the
// nth request of an operation) answer with an HTTP error, cut the connection in the
// middle of the answer body (a download stops part-way, an upload is dropped half read), or
// wait before they are served. A wait ends early when the rules are cleared, so a test can
// hold a request for exactly as long as it needs.
//
// Rules are kept under one lock, taken for a single match or change; a waiting request
// leaves the lock while it waits.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/status.h"

namespace brinmoor::devserver {

struct Fault {
  // kLoseAnswer carries the request out in full and then cuts its answer, as when the
  // connection breaks just after the server did the work.
  enum class Action { kStatus, kReset, kDelay, kLoseAnswer };
  std::string method;  // "GET", "POST", ...; "*" for any
  std::string prefix;  // the decoded request path must begin with it
  int after = 0;       // matching requests to let through untouched before the rule hits
  int count = 1;       // requests left to hit
  Action action = Action::kStatus;
  int status = 500;                       // for kStatus
  std::chrono::milliseconds delay{1000};  // for kDelay
};

class Faults {
 public:
  // Adds a rule from its JSON form: {"method", "prefix", "after", "count", "action": "status" |
  // "reset" | "delay" | "lose-answer", "status", "delayMs"}.
  Status Add(const std::string& json);
  // Drops every rule and lets every waiting request go on.
  void Clear();
  // The rules as a JSON array text, with the counts left.
  std::string Json() const;

  // The first rule that matches the request and has let through the requests it was to let
  // through, its count taken down by one. A matching rule that still lets requests through
  // counts this one.
  std::optional<Fault> Take(const std::string& method, const std::string& path);

  // Waits for `delay`, or until the rules are cleared if that comes first.
  void Wait(std::chrono::milliseconds delay);

 private:
  mutable std::mutex mu_;
  std::condition_variable cleared_;
  std::vector<Fault> rules_;  // Guarded by mu_.
  std::uint64_t clears_ = 0;  // Guarded by mu_.
};

}  // namespace brinmoor::devserver
