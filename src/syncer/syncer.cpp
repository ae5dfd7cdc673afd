/*
 * Fallbacks for a side that overrides none of these operations: listing a folder fails with
 * kNotListed, and a staged write goes through the side's own Write at once.
 */
#include "syncer/syncer.h"

namespace brinmoor::syncer {

Result<Listing> Syncer::WatchAndList(const std::shared_ptr<Profile>&) {
  return Status::Error(kNotListed, "Folder " + ID() + " cannot be listed for a compare");
}

Result<std::vector<std::shared_ptr<Syncer>>> Syncer::List() const {
  return Status::Error(kNotListed, "Folder " + ID() + " cannot be listed for a compare");
}

// List is virtual, so a side that overrides only List has its own listing used here.
Result<std::vector<std::shared_ptr<Syncer>>> Syncer::ListToCompare() const {
  return List();
}

Result<std::map<std::string, EntryState>> Syncer::FolderStates() const {
  return Status::Error(kNotListed, "The folder of " + ID() + " cannot be looked at whole");
}

Result<std::unique_ptr<StagedWrite>> Syncer::Stage(std::unique_ptr<base::Reader> reader,
                                                   std::int64_t size, base::Time modified) {
  // The reader is given up even when Write fails, so a retry needs a new one. After success
  // nothing is left to place or undo.
  if (Status written = Write(std::move(reader), size, modified); !written.ok()) return written;
  return std::unique_ptr<StagedWrite>();
}

std::shared_ptr<Syncer> Syncer::Absent(const std::string&) const {
  return nullptr;
}

}  // namespace brinmoor::syncer
