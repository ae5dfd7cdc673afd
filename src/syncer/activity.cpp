/*
 * Keeps, per id, counts of work by stage, bytes still pending, running transfers and the last
 * server error, and turns them into an ActivityView on request. Work is added and removed by
 * callers, while a transfer goes through Began, Moved and Ended under the number Began returned.
 * Each change that can finish the work compares idleness before and after, so lastInStep is
 * stamped when an entry becomes idle. One mutex guards all entries; the methods ending in Locked
 * expect it to be held.
 */
#include "syncer/activity.h"

#include <algorithm>

namespace brinmoor::syncer {
namespace {

using Clock = std::chrono::steady_clock;

// The rate is taken over this much of the recent past: long enough to smooth the gaps between
// files, short enough to follow a change of speed within a few seconds.
constexpr Clock::duration kRateWindow = std::chrono::seconds(5);
// Samples closer together than this are merged, which bounds their number.
constexpr Clock::duration kSampleStep = std::chrono::milliseconds(100);

std::size_t at(Work work) {
  return static_cast<std::size_t>(work);
}

// The pair of the innermost PairScope on this thread, or null outside any scope.
thread_local WorkToken* currentPair = nullptr;

}  // namespace

// Scopes nest by remembering the pair they replace, so they must end in reverse order on the
// thread that opened them. The token is held by address and has to outlive its scope.
PairScope::PairScope(WorkToken& pair) : previous_(std::exchange(currentPair, &pair)) {}

PairScope::~PairScope() {
  currentPair = previous_;
}

// Passes on the bytes taken from the current pair along with the real size, so that Activity swaps
// one for the other instead of counting the file twice.
void PairScope::Queued(const std::string& id, std::int64_t bytes) {
  const std::int64_t guessed = currentPair != nullptr ? currentPair->TakeBytes() : 0;
  Activity::Program().Queued(id, guessed, bytes);
}

// Retrying work does not count as busy here; idleLocked tests it separately.
bool ActivityView::Busy() const {
  for (Work work : {Work::kSettling, Work::kPairs, Work::kDeciding, Work::kQueued, Work::kRunning,
                    Work::kHeld}) {
    if (of(work) > 0) return true;
  }
  return false;
}

// With 2 settling, 3 in pairs, 1 deciding, 4 queued, 2 running and 1 held, this gives max(5, 1, 6)
// + 1 = 7.
int ActivityView::FilesLeft() const {
  // A change reported or found is one file until it is done; its Sync call and its queued change
  // are the same file again, so they count only where they outnumber the reports.
  return std::max({of(Work::kSettling) + of(Work::kPairs), of(Work::kDeciding),
                   of(Work::kQueued) + of(Work::kRunning)}) +
         of(Work::kHeld);
}

Activity& Activity::Program() {
  static auto* activity = new Activity;
  return *activity;
}

void Activity::Add(const std::string& id, Work work, int n, std::int64_t bytes) {
  std::lock_guard lock(mu_);
  Entry& entry = entries_[id];
  entry.count[at(work)] += n;
  entry.pendingBytes += bytes;
}

void Activity::Remove(const std::string& id, Work work, int n, std::int64_t bytes) {
  std::lock_guard lock(mu_);
  Entry& entry = entries_[id];
  // Taken before the counts change: a removal from an entry that was idle already must not move
  // lastInStep.
  const bool idleBefore = idleLocked(entry);
  int& count = entry.count[at(work)];
  count = std::max(0, count - n);
  entry.pendingBytes = std::max<std::int64_t>(0, entry.pendingBytes - bytes);
  if (!idleBefore) settleLocked(entry);
}

void Activity::Queued(const std::string& id, std::int64_t guessed, std::int64_t bytes) {
  std::lock_guard lock(mu_);
  Entry& entry = entries_[id];
  ++entry.count[at(Work::kQueued)];
  // The floor applies before the real size is added, so that size counts in full: 100 pending with
  // 30 guessed and 50 real gives 120, and 20 pending gives 50.
  entry.pendingBytes = std::max<std::int64_t>(0, entry.pendingBytes - guessed) + bytes;
}

std::uint64_t Activity::Began(const std::string& id, const std::string& path, std::int64_t size) {
  std::lock_guard lock(mu_);
  Entry& entry = entries_[id];
  const std::uint64_t number = ++nextTransfer_;
  entry.transfers[number] = Transfer{path, std::max<std::int64_t>(0, size), 0};
  entry.lastTransfer = number;
  // The rate needs a starting point, so the first transfer after an idle spell records the total
  // moved so far; later transfers share the samples.
  if (entry.samples.empty()) entry.samples.push_back(Sample{Clock::now(), entry.movedTotal});
  return number;
}

void Activity::Moved(const std::string& id, std::uint64_t transfer, std::int64_t bytes) {
  std::lock_guard lock(mu_);
  Entry& entry = entries_[id];
  auto it = entry.transfers.find(transfer);
  // A report for a transfer that has ended is dropped, leaving the total and the samples
  // untouched.
  if (it == entry.transfers.end()) return;
  it->second.done += bytes;
  entry.movedTotal += bytes;
  const Clock::time_point now = Clock::now();
  // The first sample marks where the rate is counted from; later ones close together merge.
  if (entry.samples.size() >= 2 && now - entry.samples.back().at < kSampleStep) {
    // The sample keeps its time and takes the new total. Moving the time as well would let a
    // steady stream of small reports merge into one sample for ever.
    entry.samples.back().moved = entry.movedTotal;
  } else {
    entry.samples.push_back(Sample{now, entry.movedTotal});
  }
  // Tests the second sample, so the front one may lie just outside the window and the rate still
  // spans all of it. With samples at 0, 2, 6 and 8 s and now at 8 s, the one at 0 goes and the one
  // at 2 stays.
  while (entry.samples.size() > 2 && now - entry.samples[1].at > kRateWindow) {
    entry.samples.pop_front();
  }
}

void Activity::Ended(const std::string& id, std::uint64_t transfer) {
  std::lock_guard lock(mu_);
  Entry& entry = entries_[id];
  const bool idleBefore = idleLocked(entry);
  // Bytes the transfer had not moved leave the view with it, since viewLocked sums them from the
  // running transfers.
  entry.transfers.erase(transfer);
  if (!idleBefore) settleLocked(entry);
}

// A stored error keeps the entry from being idle, so lastInStep stands still until ServerAnswered
// clears it.
void Activity::ServerFailed(const std::string& id, const Status& error) {
  std::lock_guard lock(mu_);
  entries_[id].serverError = error;
}

void Activity::ServerAnswered(const std::string& id) {
  std::lock_guard lock(mu_);
  Entry& entry = entries_[id];
  // Without this return, every answer for an idle entry would stamp lastInStep anew.
  if (entry.serverError.ok()) return;
  entry.serverError = Status();
  settleLocked(entry);
}

void Activity::NoteMovedAside(const std::string& id, MovedAside copy) {
  std::lock_guard lock(mu_);
  Entry& entry = entries_[id];
  // Newest first, so the one dropped beyond the limit is the oldest.
  entry.movedAside.push_front(std::move(copy));
  if (entry.movedAside.size() > kMovedAsideKept) entry.movedAside.pop_back();
}

ActivityView Activity::View(const std::string& id) const {
  std::lock_guard lock(mu_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return ActivityView{};
  return viewLocked(it->second);
}

// Judges by the view rather than the raw counts, so a transfer still running keeps the entry from
// being idle even when its running count is zero.
bool Activity::idleLocked(const Entry& entry) const {
  ActivityView now = viewLocked(entry);
  return !now.Busy() && now.of(Work::kRetrying) == 0 && now.serverError.ok();
}

void Activity::settleLocked(Entry& entry) {
  if (!idleLocked(entry)) return;
  entry.lastInStep = base::Now();
  // Old samples would stretch the next rate over the idle time; Began sets a new starting point.
  entry.samples.clear();
}

ActivityView Activity::viewLocked(const Entry& entry) const {
  ActivityView view;
  std::copy(std::begin(entry.count), std::end(entry.count), std::begin(view.count));
  // A change being carried out counts as running whether or not its transfer has begun.
  view.count[at(Work::kRunning)] =
      std::max(view.count[at(Work::kRunning)], static_cast<int>(entry.transfers.size()));
  view.bytesLeft = entry.pendingBytes;
  for (const auto& [number, transfer] : entry.transfers) {
    // Floored for each transfer, so one that moved more than its stated size does not eat into the
    // bytes left of the others.
    view.bytesLeft += std::max<std::int64_t>(0, transfer.size - transfer.done);
  }
  // Names the transfer begun last; once that has ended, the one with the highest number among
  // those still running.
  if (auto last = entry.transfers.find(entry.lastTransfer); last != entry.transfers.end()) {
    view.currentFile = last->second.path;
  } else if (!entry.transfers.empty()) {
    view.currentFile = entry.transfers.rbegin()->second.path;
  }
  if (entry.samples.size() >= 2) {
    const Sample& first = entry.samples.front();
    // Measures up to now rather than to the last sample, so a stalled transfer's rate sinks: 10 MB
    // over 5 s reads 2 MB/s, and 1 MB/s after 5 more silent seconds.
    const Clock::time_point now = Clock::now();
    const double seconds = std::chrono::duration<double>(now - first.at).count();
    if (seconds > 0) {
      view.bytesPerSecond = static_cast<double>(entry.movedTotal - first.moved) / seconds;
    }
  }
  view.lastInStep = entry.lastInStep;
  view.serverError = entry.serverError;
  view.movedAside.assign(entry.movedAside.begin(), entry.movedAside.end());
  return view;
}

}  // namespace brinmoor::syncer
