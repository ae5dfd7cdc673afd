#include "local/folder_flushes.h"

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "platform/local_files.h"

namespace brinmoor::local {
namespace {

// One flush of a folder, serving every rename whose ticket it covers.
struct Round {
  std::uint64_t upTo = 0;
  bool done = false;
  Status result;
};

struct Folder {
  std::uint64_t tickets = 0;
  std::shared_ptr<Round> running;
  int users = 0;
};

struct Flushes {
  std::mutex mu;
  std::condition_variable ended;
  // Only folders that writes wait on at this moment.
  std::map<std::string, Folder> folders;  // Guarded by mu.
};

// Never destroyed: writes may still run while the process ends.
Flushes& flushes() {
  static Flushes* registry = new Flushes;
  return *registry;
}

}  // namespace

Status FlushRenamesIn(const std::string& folder) {
  Flushes& all = flushes();
  std::unique_lock lock(all.mu);
  Folder& state = all.folders[folder];
  ++state.users;
  const std::uint64_t ticket = ++state.tickets;
  Status result;
  for (;;) {
    if (!state.running) {
      // No flush runs: this write runs one for every rename that has a ticket so far.
      auto round = std::make_shared<Round>();
      round->upTo = state.tickets;
      state.running = round;
      lock.unlock();
      Status flushed = platform::FlushFolder(folder);
      lock.lock();
      round->result = flushed;
      round->done = true;
      state.running = nullptr;
      all.ended.notify_all();
      result = std::move(flushed);
      break;
    }
    // A flush begun before this rename's ticket does not cover it; one that has it does.
    std::shared_ptr<Round> round = state.running;
    all.ended.wait(lock, [&] { return round->done; });
    if (round->upTo >= ticket) {
      result = round->result;
      break;
    }
  }
  if (--state.users == 0) all.folders.erase(folder);
  return result;
}

}  // namespace brinmoor::local
