#include "syncer/target_looks.h"

#include <utility>

namespace brinmoor::syncer {

Result<EntryState> TargetLooks::Look(const Syncer& target, const std::string& folder,
                                     Clock::time_point decided, Clock::time_point oldest) {
  std::shared_ptr<FolderLook> look;
  bool mine = false;
  {
    std::unique_lock lock(mu_);
    std::erase_if(looks_, [&](const auto& entry) {
      return entry.second->done && entry.second->begun < oldest;
    });
    for (;;) {
      std::shared_ptr<FolderLook>& latest = looks_[folder];
      if (latest && latest->begun > decided) {
        look = latest;
        break;
      }
      if (latest && !latest->done) {
        // The look under way began before this change was decided and cannot serve it. The
        // next one, begun once it has ended, serves this change and every other of the folder
        // decided meanwhile: one listing of a folder at a time, not one per change.
        std::shared_ptr<FolderLook> running = latest;
        done_.wait(lock, [&] { return running->done; });
        continue;
      }
      latest = std::make_shared<FolderLook>();
      latest->begun = Clock::now();
      look = latest;
      mine = true;
      break;
    }
  }
  if (mine) {
    Result<std::map<std::string, EntryState>> states = target.FolderStates();
    std::lock_guard lock(mu_);
    look->states = std::move(states);
    look->done = true;
    done_.notify_all();
  } else {
    std::unique_lock lock(mu_);
    done_.wait(lock, [&] { return look->done; });
  }
  // The look is not changed once done, so it is read without the lock.
  if (!look->states) {
    // A folder that could not be listed says nothing of the target: it is asked on its own.
    return target.Current();
  }
  auto found = look->states->find(target.Name());
  return found == look->states->end() ? EntryState{} : found->second;
}

}  // namespace brinmoor::syncer
