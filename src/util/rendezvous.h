// A one-shot meeting point without a buffer: the giver waits until the taker is done with the
// value. A change's result reaches its submitter through one, so the change's path is freed for
// the next change only after the submitter has taken the result and, where it notes what the
// result means, noted it.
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

  // Hands the value over and waits until the taker is done with it. Call at most once.
  void Give(T value) {
    Offer(std::move(value));
    WaitReleased();
  }

  // Give in two steps, so that one thread can hand over many values and then wait for all of
  // their takers at once: Offer hands the value over without waiting, WaitReleased waits until
  // the taker is done with it (Take has returned it, or Hold's Release was called). Offer at
  // most once.
  void Offer(T value) {
    std::lock_guard lock(mu_);
    value_ = std::move(value);
    changed_.notify_all();
  }
  void WaitReleased() {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return released_; });
  }

  // Waits for the value; the giver goes on at once. Call Take or Hold at most once.
  T Take() {
    T value = Hold();
    Release();
    return value;
  }

  // Waits for the value; the giver goes on only once Release is called, so the taker can act on
  // the value before the giver lets go of what it holds.
  T Hold() {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return value_.has_value(); });
    return std::move(*value_);
  }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::optional<T> value_;  // Guarded by mu_.
  bool released_ = false;   // Guarded by mu_.
};

}  // namespace brinmoor::util
