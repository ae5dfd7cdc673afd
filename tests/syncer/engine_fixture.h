// A started profile over two in-memory trees, for the engine's tests: a local tree and a remote
// tree that share one journal, and a started profile that pairs their roots.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "base/time_text.h"
#include "support/eventually.h"
#include "support/fake_tree.h"
#include "syncer/profile.h"

namespace brinmoor::syncer {

using testing::Eventually;

// A fixed moment, so that times in the tests read as offsets from it.
inline base::Time At(int seconds) {
  return base::Time(std::chrono::sys_days(std::chrono::year(2024) / 3 / 5).time_since_epoch() +
                    std::chrono::hours(12) + std::chrono::seconds(seconds));
}

struct Engine {
  explicit Engine(char localSeparator = '/', std::string localBase = "/home/u/Sync")
      : local(testing::FakeTree::Make("local", std::move(localBase), localSeparator, journal)),
        remote(testing::FakeTree::Make("remote", "https://srv.example/files/Sync", '/', journal)) {
    profile->Name = "Test";
    profile->Local = local->Entry("");
    profile->Remote = remote->Entry("");
  }

  // Starts the profile, waits until its initial sync has ended and forgets what it did.
  void Start() {
    ASSERT_TRUE(profile->Start().ok());
    ASSERT_TRUE(
        Eventually([&] { return local->Watches().size() == 1 && remote->Watches().size() == 1; }));
    ASSERT_TRUE(Eventually([&] { return ProfileSyncCount(profile->ID()) == 0; }));
    journal->Clear();
  }

  std::shared_ptr<testing::Journal> journal = std::make_shared<testing::Journal>();
  std::shared_ptr<testing::FakeTree> local;
  std::shared_ptr<testing::FakeTree> remote;
  std::shared_ptr<Profile> profile = std::make_shared<Profile>();
};

}  // namespace brinmoor::syncer
