#include <deque>
#include <mutex>

#include "local/monitor_state.h"
#include "syncer/activity.h"
#include "util/executor.h"

namespace brinmoor::local {

struct changeMap::PathState {
  // The entry waiting for the file to settle, or null.
  std::shared_ptr<File> settling;
  // A removal came while `settling` waited: if the file is then found gone, the removal has
  // said all there is to say.
  bool removedWhileSettling = false;
  // An entry of this path is with the handler.
  bool running = false;
  // Entries waiting for their turn with the handler, in order.
  std::deque<std::shared_ptr<File>> ready;
  // The path counts as work of each profile that watches it until the map lets it go.
  std::vector<syncer::WorkToken> noticed;

  bool idle() const { return !settling && !running && ready.empty(); }
};

bool changeMap::has(const std::string& path) const {
  std::shared_lock lock(mu_);
  return files_.count(path) != 0;
}

std::size_t changeMap::size() const {
  std::shared_lock lock(mu_);
  return files_.size();
}

void queueChange(const std::shared_ptr<File>& f) {
  changeMap& map = changes();
  std::string path = f->ID();
  const std::vector<std::shared_ptr<syncer::Profile>> watchers = watching().profiles(*f);
  {
    std::unique_lock lock(map.mu_);
    auto& slot = map.files_[path];
    if (!slot) {
      slot = std::make_shared<changeMap::PathState>();
      for (const std::shared_ptr<syncer::Profile>& profile : watchers) {
        slot->noticed.emplace_back(profile->ID(), syncer::Work::kSettling);
      }
    }
    changeMap::PathState& state = *slot;
    if (f->Deleted()) {
      // A removal goes through at once, behind whatever of this path the handler has now.
      if (state.settling) state.removedWhileSettling = true;
      bool repeat = !state.ready.empty() && state.ready.back()->Deleted();
      if (!repeat) state.ready.push_back(f);
      if (!state.running) map.startNext(path, state);
      return;
    }
    // A look of the settling entry still to come will see this change as well.
    if (state.settling) return;
    state.settling = f;
    state.removedWhileSettling = false;
  }
  f->waitInUse([f](bool present) { changes().settled(f, present); });
}

void changeMap::settled(const std::shared_ptr<File>& f, bool present) {
  std::string path = f->ID();
  std::unique_lock lock(mu_);
  auto found = files_.find(path);
  if (found == files_.end()) return;
  PathState& state = *found->second;
  if (state.settling != f) return;
  state.settling = nullptr;
  if (!present && state.removedWhileSettling) {
    state.removedWhileSettling = false;
    if (state.idle()) files_.erase(found);
    return;
  }
  state.ready.push_back(f);
  if (!state.running) startNext(path, state);
}

void changeMap::startNext(const std::string& path, PathState& state) {
  state.running = true;
  std::shared_ptr<File> next = std::move(state.ready.front());
  state.ready.pop_front();
  // A handler waits for a whole reconciliation: on the reconcile pool it never holds up the
  // settling timers and the other short jobs of the shared executor.
  util::Executor::Reconciles().Post([next, path] {
    handleChange(next);
    changes().finished(path);
  });
}

void changeMap::finished(const std::string& path) {
  std::unique_lock lock(mu_);
  auto found = files_.find(path);
  if (found == files_.end()) return;
  PathState& state = *found->second;
  state.running = false;
  if (!state.ready.empty()) {
    startNext(path, state);
  } else if (state.idle()) {
    files_.erase(found);
  }
}

changeMap& changes() {
  static changeMap* map = new changeMap;
  return *map;
}

}  // namespace brinmoor::local
