#include "syncer/profile.h"

namespace brinmoor::syncer {

struct Profile::State {};

Profile::Profile() : state_(std::make_unique<State>()) {}

Profile::~Profile() = default;

std::string Profile::ID() const {
  return (Local ? Local->ID() : std::string()) + "_" + (Remote ? Remote->ID() : std::string());
}

Status Profile::Start() {
  if (!Local) return Status::Error("Local sync starting point not set.");
  if (!Remote) return Status::Error("Remote sync starting point not set.");
  return Status::Error("Sync profile " + Name + " cannot start yet");
}

Status Profile::Stop() {
  return Status();
}

Status Profile::Sync(const std::shared_ptr<Syncer>&, const std::shared_ptr<Syncer>&) {
  return Status::Error("Sync profile " + Name + " is not started");
}

int ProfileSyncCount(const std::string&) {
  return 0;
}

}  // namespace brinmoor::syncer
