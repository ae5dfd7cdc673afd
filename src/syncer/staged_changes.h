// StagedChanges: the writes of one profile's workers that stopped short of their last steps
// (Syncer::Stage), finished together.
//
// A write to the local disk ends in a flush of the disk, which costs about as much for a small
// file as for a large one; made for each of many small files, the flushes take longer than all
// their transfers. So a worker hands a staged write (its content complete, not yet flushed nor
// renamed) over here and goes on with the next change. A worker that hands one over while no
// flush is under way makes the flush, for every write handed over until then, gives each its
// name and hands each result to its submitter; it then makes the next flush, for the writes
// handed over meanwhile, unless another worker has begun it. So the flushes follow each other as
// fast as the disk allows, each for all the writes that became ready during the one before, and
// the other workers keep transferring. A staged change still counts as running, so nothing that
// touches its path runs before its file has its name, and its submitter learns of it only once it
// has.
//
// Threading: Add may be called from any thread; one flush is under way at a time.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/status.h"
#include "syncer/change_queue.h"

namespace brinmoor::syncer {

struct changeItem;

class StagedChanges {
 public:
  StagedChanges(ChangeQueue& changes, std::string profileID);

  // Takes the carried out change whose write is staged; returns at once, or once the flushes
  // this worker made are done.
  void Add(std::shared_ptr<changeItem> item);

 private:
  // Flushes the contents of the batch together.
  static Status flush(const std::vector<std::shared_ptr<changeItem>>& batch);
  // After the flush: gives each content its name and hands each result over.
  void place(const std::vector<std::shared_ptr<changeItem>>& batch, const Status& flushed);

  ChangeQueue& changes_;
  const std::string profileID_;
  std::mutex mu_;
  std::vector<std::shared_ptr<changeItem>> waiting_;  // Guarded by mu_; for the next flush.
  bool flushing_ = false;                             // Guarded by mu_; a flush is under way.
};

// Hands the result of a change the worker has carried out to its submitter and frees its path
// for the next change.
void CompleteChange(ChangeQueue& changes, const std::string& profileID, changeItem& item,
                    Status result);

}  // namespace brinmoor::syncer
