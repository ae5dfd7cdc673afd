/*
 * Holds an ordered list of fault rules that requests use up. Add checks a rule and appends it, and
 * Take walks the list from the oldest, counting rules down and removing spent ones. Clear empties
 * the list and raises a counter, which is what releases the callers blocked in Wait.
 */
#include "faults.h"

#include <nlohmann/json.hpp>

namespace brinmoor::devserver {

Status Faults::Add(const std::string& text) {
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return Status::Error("a fault is a JSON object");
  Fault f;
  // value() uses the default for a missing member but throws when one has the wrong type. So {} is
  // a valid rule: the next request of any method under "/" gets a 500.
  try {
    f.method = j.value("method", "*");
    f.prefix = j.value("prefix", "/");
    f.after = j.value("after", 0);
    f.count = j.value("count", 1);
    std::string action = j.value("action", "status");
    if (action == "status") {
      f.action = Fault::Action::kStatus;
    } else if (action == "reset") {
      f.action = Fault::Action::kReset;
    } else if (action == "lose-answer") {
      f.action = Fault::Action::kLoseAnswer;
    } else if (action == "delay") {
      f.action = Fault::Action::kDelay;
    } else {
      return Status::Error("unknown fault action: " + action);
    }
    f.status = j.value("status", 500);
    f.delay = std::chrono::milliseconds(j.value("delayMs", 1000));
  } catch (const nlohmann::json::exception& e) {
    return Status::Error(std::string("bad fault: ") + e.what());
  }
  // The status range matters only to the action that sends it.
  bool badStatus = f.action == Fault::Action::kStatus && (f.status < 100 || f.status > 599);
  if (f.after < 0 || f.count < 1 || badStatus || f.delay.count() < 0) {
    return Status::Error("bad fault: after, count, status or delayMs out of range");
  }
  std::lock_guard lock(mu_);
  rules_.push_back(std::move(f));
  return Status();
}

void Faults::Clear() {
  {
    std::lock_guard lock(mu_);
    rules_.clear();
    ++clears_;
  }
  cleared_.notify_all();
}

void Faults::Wait(std::chrono::milliseconds delay) {
  std::unique_lock lock(mu_);
  const std::uint64_t before = clears_;
  // The counter is compared, not the list, because a new rule may be added before the waiter
  // wakes. It also rules out spurious wake-ups.
  cleared_.wait_for(lock, delay, [&] { return clears_ != before; });
}

std::string Faults::Json() const {
  // Indexed by the value of Fault::Action, so the order must match the enum's.
  static constexpr const char* kActions[] = {"status", "reset", "delay", "lose-answer"};
  nlohmann::json out = nlohmann::json::array();
  std::lock_guard lock(mu_);
  for (const Fault& f : rules_) {
    out.push_back({{"method", f.method},
                   {"prefix", f.prefix},
                   {"after", f.after},
                   {"count", f.count},
                   {"action", kActions[static_cast<int>(f.action)]},
                   {"status", f.status},
                   {"delayMs", f.delay.count()}});
  }
  return out.dump();
}

std::optional<Fault> Faults::Take(const std::string& method, const std::string& path) {
  std::lock_guard lock(mu_);
  for (auto it = rules_.begin(); it != rules_.end(); ++it) {
    if ((it->method == "*" || it->method == method) && path.starts_with(it->prefix)) {
      if (it->after > 0) {
        --it->after;
        // The search goes on, so a later rule can still hit this request. With after 2 and count
        // 1, two requests pass and the third is hit.
        continue;
      }
      // Copied first, since erase invalidates the iterator; the copy's count still includes this
      // hit.
      Fault hit = *it;
      if (--it->count == 0) rules_.erase(it);
      return hit;
    }
  }
  return std::nullopt;
}

}  // namespace brinmoor::devserver
