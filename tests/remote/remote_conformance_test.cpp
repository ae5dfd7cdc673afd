// The behaviour every side shares, run against remote entries on the stand-in server.
#include <algorithm>
#include <filesystem>

#include "remote_fixture.h"
#include "support/entry_conformance.h"

namespace brinmoor::testing {
namespace {

// Both bases have methods of the same names. Each forwarding override names RemoteFolder
// explicitly, because an unqualified call would come back to the override itself and never end.
class RemoteSide final : public ConformanceSide, private remote::RemoteFolder {
 public:
  std::shared_ptr<syncer::Syncer> Entry(const std::string& path) override {
    return RemoteFolder::Entry(path);
  }
  void PutFile(const std::string& path, const std::string& content, base::Time modified) override {
    RemoteFolder::PutFile(path, content, modified);
  }
  void PutDir(const std::string& path) override { RemoteFolder::PutDir(path); }
  std::vector<std::string> Names(const std::string& path) override {
    std::vector<std::string> names;
    // Reads the server's disk directly, so that the result does not depend on the listing code
    // under test.
    for (const auto& item : std::filesystem::directory_iterator(Disk(path))) {
      names.push_back(item.path().filename().string());
    }
    // A directory iterator promises no order; sorting makes the names comparable.
    std::sort(names.begin(), names.end());
    return names;
  }
};

// The suite gets a factory rather than an object, and each call of it makes a new side.
INSTANTIATE_TEST_SUITE_P(Remote, EntryConformance,
                         ::testing::Values(ConformanceSideFactory{
                             "Remote", [] { return std::make_unique<RemoteSide>(); }}),
                         ConformanceSideName());

}  // namespace
}  // namespace brinmoor::testing
