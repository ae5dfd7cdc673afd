// Entries of one side whose calls fail one at a time, for tests that fail every step of an
// operation in turn: the nth call fails, for n = 1, 2, ... until the operation no longer reaches
// an nth call. The wrapper goes around the real entries (the local disk's, or the server's), so
// everything but the one failed call is the real thing.
//
// Every entry that a wrapped entry hands out (a folder's listing, a folder it made, an entry for
// a name its listing lacked) is wrapped too and counts its calls on the same plan. Counted are
// the calls that reach the side: CreateDir, Delete, Open, Rename, Write, Current, StartMonitor,
// WatchAndList and List (StopMonitor is left alone: it belongs to the end of a test). A failed
// call of most kinds fails before it acts; a Write fails half-way, its source breaking after
// half of the bytes, and an Open hands out a reader that breaks half-way, as a disk or a
// connection that fails in the middle of a copy.
//
// Thread-safe: the plan is shared by the entries of any number of threads.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "syncer/syncer.h"
#include "base/status.h"

namespace brinmoor::testing {

// The text of every injected failure begins with it.
inline constexpr const char* kInjectedFault = "injected fault";

class FaultPlan {
 public:
  // Fails the nth call from now on (n from 1); 0 fails none. The count starts again.
  void FailAt(int n);
  // Calls counted since the last FailAt.
  int Calls() const;
  // Whether the nth call came (and failed).
  bool Fired() const;
  // The call that failed ("Write /home/u/a.txt"), empty while none did.
  std::string Failed() const;

  // Counts a call of `operation` on `id`; true when it is the one to fail.
  bool Enter(const std::string& operation, const std::string& id);

 private:
  mutable std::mutex mu_;
  int failAt_ = 0;      // Guarded by mu_.
  int calls_ = 0;       // Guarded by mu_.
  std::string failed_;  // Guarded by mu_.
};

// `inner` with its calls counted on `plan`.
std::shared_ptr<syncer::Syncer> WithFaults(std::shared_ptr<syncer::Syncer> inner,
                                           std::shared_ptr<FaultPlan> plan);

}  // namespace brinmoor::testing
