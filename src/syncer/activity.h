// What each profile has on hand, by identity: the work not yet done (changes settling, pairs
// being reconciled, changes queued and running, deletions held by the guard, pairs waiting for
// a retry), the transfers under way with their bytes, the rate, the time the profile was last
// in step, whether its server failed to answer lately, and the copies it moved aside. The page
// reads it to say "synchronized" only when nothing at all is left.
//
// The engine feeds the counts through Add and Remove (or a Work token that removes what it
// added), whoever carries the changes out: one worker or several side by side. Entries are kept
// by identity, so the instance that replaces a stopped one continues its record.
//
// Thread-safe: one lock around the whole registry, held for one update or one view, never
// across a call out of it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/status.h"
#include "base/time_text.h"

namespace brinmoor::syncer {

// The kinds of work a profile can have on hand.
enum class Work {
  kSettling,  // a local change waiting until its file stops changing
  kPairs,     // a pair found by a compare or reported by a monitor, being reconciled
  kDeciding,  // a Sync call under way
  kQueued,    // a decided change waiting in the change queue
  kRunning,   // a change being carried out
  kHeld,      // a deletion held by the deletion guard
  kRetrying,  // a pair waiting on the retry queue, or a rescan asked for after a failure
};
inline constexpr std::size_t kWorkKinds = 7;

// A file of one side moved aside because the other side changed it too.
struct MovedAside {
  std::string path;     // below the profile's root, slash-separated
  std::string movedTo;  // the copy's path below the root
  base::Time time{};
  bool remote = false;  // the server's copy was moved aside (else the local one)
};

// The most recent moved-aside copies kept per profile.
inline constexpr std::size_t kMovedAsideKept = 50;

struct ActivityView {
  int count[kWorkKinds] = {};
  // Bytes still to move: estimated for pairs not yet decided, exact for decided writes.
  std::int64_t bytesLeft = 0;
  // The path of the transfer begun last among those running; empty when none runs.
  std::string currentFile;
  // Bytes moved per second over the last few seconds of transfers.
  double bytesPerSecond = 0;
  std::optional<base::Time> lastInStep;
  // Not OK while the server's last answer to this profile was a failure to reach it.
  Status serverError;
  std::vector<MovedAside> movedAside;  // newest first

  int of(Work work) const { return count[static_cast<std::size_t>(work)]; }
  // Whether any change is settling, decided, queued, running or held.
  bool Busy() const;
  // Files (and folders) left to handle: settling, being reconciled and held.
  int FilesLeft() const;
};

class Activity {
 public:
  // The program's registry. Never destroyed.
  static Activity& Program();

  // `n` more (or fewer) of `work`, carrying `bytes` to move (writes and pairs only).
  void Add(const std::string& id, Work work, int n = 1, std::int64_t bytes = 0);
  void Remove(const std::string& id, Work work, int n = 1, std::int64_t bytes = 0);
  // A change of `bytes` is queued in the place of a guess of `guessed` bytes, in one step.
  void Queued(const std::string& id, std::int64_t guessed, std::int64_t bytes);

  // A transfer of `size` bytes to `path` begins; returns its number for Moved and Ended.
  std::uint64_t Began(const std::string& id, const std::string& path, std::int64_t size);
  void Moved(const std::string& id, std::uint64_t transfer, std::int64_t bytes);
  void Ended(const std::string& id, std::uint64_t transfer);

  // The server failed to answer a request of the profile (it could not be reached, timed out,
  // or refused the credentials), or answered one.
  void ServerFailed(const std::string& id, const Status& error);
  void ServerAnswered(const std::string& id);

  void NoteMovedAside(const std::string& id, MovedAside copy);

  ActivityView View(const std::string& id) const;

 private:
  struct Transfer {
    std::string path;
    std::int64_t size = 0;
    std::int64_t done = 0;
  };
  struct Sample {
    std::chrono::steady_clock::time_point at;
    std::int64_t moved = 0;  // all bytes moved up to then
  };
  struct Entry {
    int count[kWorkKinds] = {};
    std::int64_t pendingBytes = 0;  // of pairs and queued writes
    std::map<std::uint64_t, Transfer> transfers;
    std::uint64_t lastTransfer = 0;
    std::int64_t movedTotal = 0;
    std::deque<Sample> samples;
    std::optional<base::Time> lastInStep;
    Status serverError;
    std::deque<MovedAside> movedAside;
  };

  // Whether nothing at all is left: no work, no retry, no failing server.
  bool idleLocked(const Entry& entry) const;  // Requires mu_.
  // Notes the moment the entry, busy before, became idle.
  void settleLocked(Entry& entry);                    // Requires mu_.
  ActivityView viewLocked(const Entry& entry) const;  // Requires mu_.

  mutable std::mutex mu_;
  std::map<std::string, Entry> entries_;  // Guarded by mu_.
  std::uint64_t nextTransfer_ = 0;        // Guarded by mu_.
};

// Adds one work of a kind for as long as it lives; moves with its work.
class WorkToken {
 public:
  WorkToken() = default;
  WorkToken(std::string id, Work work, std::int64_t bytes = 0)
      : id_(std::move(id)), work_(work), bytes_(bytes), live_(true) {
    Activity::Program().Add(id_, work_, 1, bytes_);
  }
  WorkToken(WorkToken&& other) noexcept
      : id_(std::move(other.id_)),
        work_(other.work_),
        bytes_(other.bytes_),
        live_(std::exchange(other.live_, false)) {}
  WorkToken& operator=(WorkToken&& other) noexcept {
    if (this != &other) {
      Release();
      id_ = std::move(other.id_);
      work_ = other.work_;
      bytes_ = other.bytes_;
      live_ = std::exchange(other.live_, false);
    }
    return *this;
  }
  ~WorkToken() { Release(); }

  void Release() {
    if (std::exchange(live_, false)) Activity::Program().Remove(id_, work_, 1, bytes_);
  }

  // The work goes on, but its bytes are counted elsewhere from now on: returns them, for the
  // caller to take off the registry.
  std::int64_t TakeBytes() { return live_ ? std::exchange(bytes_, 0) : 0; }

 private:
  std::string id_;
  Work work_ = Work::kPairs;
  std::int64_t bytes_ = 0;
  bool live_ = false;
};

// Marks the pair whose reconciliation runs on this thread, for as long as it lives: a change the
// reconciliation submits carries its exact bytes, and the pair's guess gives way to them in the
// same step (Queued), so the bytes left neither dip nor count twice while the change is decided.
class PairScope {
 public:
  explicit PairScope(WorkToken& pair);
  ~PairScope();
  PairScope(const PairScope&) = delete;
  PairScope& operator=(const PairScope&) = delete;

  // Counts a change of `bytes` queued for `id` by this thread.
  static void Queued(const std::string& id, std::int64_t bytes);

 private:
  WorkToken* previous_;
};

}  // namespace brinmoor::syncer
