// The fake runs the suite every side runs, so that engine tests over it mean something for the
// real sides.
#include <algorithm>

#include "support/entry_conformance.h"
#include "support/fake_tree.h"

namespace brinmoor::testing {
namespace {

// Adapts one in-memory tree to the interface the shared suite drives. Each FakeSide owns its own
// tree, so what one instance stores is not seen by another.
class FakeSide : public ConformanceSide {
 public:
  std::shared_ptr<syncer::Syncer> Entry(const std::string& path) override {
    return tree_->Entry(path);
  }
  void PutFile(const std::string& path, const std::string& content, base::Time modified) override {
    tree_->PutFile(path, content, modified);
  }
  void PutDir(const std::string& path) override { tree_->PutDir(path); }
  // Keeps direct children only: for "/a", the path "/a/b" gives "b", while "/a/b/c" drops out
  // because a further slash follows the prefix. Sorting makes the result independent of the order
  // in which the tree lists its paths.
  std::vector<std::string> Names(const std::string& path) override {
    std::vector<std::string> names;
    for (const std::string& each : tree_->Paths()) {
      if (each.size() > path.size() + 1 && each.starts_with(path + "/") &&
          each.find('/', path.size() + 1) == std::string::npos) {
        names.push_back(each.substr(path.size() + 1));
      }
    }
    std::sort(names.begin(), names.end());
    return names;
  }

 private:
  std::shared_ptr<FakeTree> tree_ = FakeTree::Make("fake", "/fake/root");
};

// The suite receives a factory, not a side, so each call to it starts from a new tree.
INSTANTIATE_TEST_SUITE_P(Fake, EntryConformance,
                         ::testing::Values(ConformanceSideFactory{
                             "Fake", [] { return std::make_unique<FakeSide>(); }}),
                         ConformanceSideName());

}  // namespace
}  // namespace brinmoor::testing
