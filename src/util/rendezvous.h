// A one-shot meeting point without a buffer: the giver waits until the taker has the value.
// A change's result reaches its submitter through one, so the change's path is freed for the
// next change only after the submitter has taken the result.
#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>
#include <utility>

namespace brinmoor::util {

template <class T>
class Rendezvous {
 public:
  Rendezvous() = default;
  Rendezvous(const Rendezvous&) = delete;
  Rendezvous& operator=(const Rendezvous&) = delete;

  // Hands the value over and waits until Take has returned it. Call at most once.
  void Give(T value) {
    Offer(std::move(value));
    WaitTaken();
  }

  // Give in two steps, so that one thread can hand over many values and then wait for all of
  // their takers at once: Offer hands the value over without waiting, WaitTaken waits until
  // Take has returned it. Offer at most once.
  void Offer(T value) {
    std::lock_guard lock(mu_);
    value_ = std::move(value);
    changed_.notify_all();
  }
  void WaitTaken() {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return taken_; });
  }

  // Waits for the value. Call at most once.
  T Take() {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return value_.has_value(); });
    taken_ = true;
    changed_.notify_all();
    return std::move(*value_);
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::optional<T> value_;  // Guarded by mu_.
  bool taken_ = false;      // Guarded by mu_.
};

}  // namespace brinmoor::util
