#include <mutex>

#include "local/monitor_state.h"

namespace brinmoor::local {

void ignoreFiles::add(const std::string& path) {
  std::unique_lock lock(mu_);
  ++files_[path];
}

void ignoreFiles::remove(const std::string& path) {
  std::unique_lock lock(mu_);
  auto held = files_.find(path);
  if (held == files_.end()) return;
  if (--held->second == 0) files_.erase(held);
}

bool ignoreFiles::has(const std::string& path) const {
  std::shared_lock lock(mu_);
  return files_.count(path) != 0;
}

ignoreFiles& ignore() {
  static ignoreFiles* set = new ignoreFiles;
  return *set;
}

IgnoreScope::IgnoreScope(std::string path) : path_(std::move(path)) {
  ignore().add(path_);
}

IgnoreScope::~IgnoreScope() {
  // The operation's last event (a rename into place, a removal) may not have been read yet.
  if (platform::FileNotifier* notifier = watcher()) {
    if (notifier->Fence([path = path_] { ignore().remove(path); })) return;
  }
  ignore().remove(path_);
}

}  // namespace brinmoor::local
