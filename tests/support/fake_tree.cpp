/*
 * Keeps a tree as one flat map from path to node and lets entries act on it. An entry's operation
 * first passes through enter, which counts the call, runs the hook and answers an injected
 * failure; it then reads or changes the map under the tree's mutex, and an operation with an
 * effect is journaled after the mutex is released. That mutex is not recursive, so find, enter,
 * Remove and Entry, which take it themselves, must be called without it, while below and
 * renamedPath take no lock and may run under it. Gate has a mutex of its own, so a hook can wait
 * in it.
 */
#include "support/fake_tree.h"

#include <algorithm>
#include <utility>

#include "platform/local_time.h"
#include "syncer/profile.h"

namespace brinmoor::testing {

namespace {

// Owns its text, so an open reader is not disturbed when the file behind it is overwritten or
// removed.
class StringReader : public base::Reader {
 public:
  explicit StringReader(std::string content) : content_(std::move(content)) {}

  Result<std::size_t> Read(char* buffer, std::size_t n) override {
    // offset_ never passes the size, so the subtraction cannot wrap. A count of 0 marks the end,
    // which is what Write looks for: 10 bytes read with n = 4 come as 4, 4, 2 and then 0.
    std::size_t count = std::min(n, content_.size() - offset_);
    std::copy_n(content_.data() + offset_, count, buffer);
    offset_ += count;
    return count;
  }
  Status Close() override { return Status(); }

 private:
  std::string content_;
  std::size_t offset_ = 0;
};

}  // namespace

void Journal::Add(std::string line) {
  std::lock_guard lock(mu_);
  lines_.push_back(std::move(line));
}

std::vector<std::string> Journal::Lines() const {
  std::lock_guard lock(mu_);
  return lines_;
}

void Journal::Clear() {
  std::lock_guard lock(mu_);
  lines_.clear();
}

// Exists, IsDir, Size and Modified answer from seen_, which only Rename changes afterwards. An
// entry that was missing therefore still says so after its own successful Write or CreateDir; the
// new state comes from a new entry or from Current.
class FakeEntry : public syncer::Syncer {
 public:
  // seen_ must stay declared after tree_ and path_: members are initialised in the order of
  // declaration, and find needs both.
  FakeEntry(std::shared_ptr<FakeTree> tree, std::string path)
      : tree_(std::move(tree)), path_(std::move(path)), seen_(tree_->find(path_)) {}

  Result<std::shared_ptr<Syncer>> CreateDir() override {
    if (Status entered = tree_->enter(FakeOp::kCreateDir, path_); !entered.ok()) return entered;
    {
      // The test and the insertion share one lock, so of two threads creating the same folder
      // exactly one gets the error.
      std::lock_guard lock(tree_->mu_);
      if (tree_->nodes_.count(path_) != 0) {
        return Status::Error("Can't create directory, name already exists");
      }
      tree_->nodes_[path_] = FakeTree::Node{true, {}, {}};
    }
    tree_->record("CreateDir", path_);
    return tree_->Entry(path_);
  }

  Status Delete() override {
    if (Status entered = tree_->enter(FakeOp::kDelete, path_); !entered.ok()) return entered;
    // A missing path is no error: the call still succeeds and is journaled.
    tree_->Remove(path_);
    tree_->record("Delete", path_);
    return Status();
  }

  bool Deleted() const override { return deleted_; }
  void SetDeleted(bool deleted) override { deleted_ = deleted; }
  bool Exists() const override { return seen_.has_value(); }
  std::string ID() const override { return tree_->base() + path_; }
  bool IsDir() const override { return seen_ && seen_->isDir; }

  base::Time Modified() const override {
    return seen_ && !seen_->isDir ? seen_->modified : base::Time{};
  }

  Result<std::unique_ptr<base::Reader>> Open() override {
    if (Status entered = tree_->enter(FakeOp::kOpen, path_); !entered.ok()) return entered;
    // Looks at the tree now and not at seen_, so a file put after the entry was made can be opened
    // and one removed since then cannot.
    std::optional<FakeTree::Node> now = tree_->find(path_);
    if (!now) return Status::Error("file does not exist");
    if (now->isDir) return Status::Error("read " + ID() + ": is a directory");
    return std::unique_ptr<base::Reader>(std::make_unique<StringReader>(now->content));
  }

  std::string Path(const syncer::Profile&) const override {
    return path_.empty() ? tree_->base() : path_;
  }

  std::string Name() const override { return path_.substr(path_.rfind('/') + 1); }

  // The folder's entries as the tree holds them now.
  Result<std::vector<std::shared_ptr<Syncer>>> List() const override {
    const std::string prefix = path_ + "/";
    std::vector<std::string> below;
    {
      std::lock_guard lock(tree_->mu_);
      for (const auto& [path, node] : tree_->nodes_) {
        if (path.size() > prefix.size() && path.starts_with(prefix) &&
            path.find('/', prefix.size()) == std::string::npos) {
          below.push_back(path);
        }
      }
    }
    // Entry locks mu_ through find, so the entries are made only after the lock above is released.
    // A path removed in between gives an entry that does not exist.
    std::vector<std::shared_ptr<Syncer>> entries;
    for (const std::string& path : below) entries.push_back(tree_->Entry(path));
    return entries;
  }

  Status Rename() override {
    if (Status entered = tree_->enter(FakeOp::kRename, path_); !entered.ok()) return entered;
    {
      std::lock_guard lock(tree_->mu_);
      auto it = tree_->nodes_.find(path_);
      if (it == tree_->nodes_.end()) return Status::Error("rename " + ID() + ": no such file");
      if (it->second.isDir) return Status::Error("Can't call rename on a directory");
      // Moved out before the erase destroys the map's node, so content and modification time carry
      // over to the new name.
      FakeTree::Node node = std::move(it->second);
      tree_->nodes_.erase(it);
      tree_->nodes_[renamedPath()] = std::move(node);
    }
    // Nothing is left under the old name, so this entry now answers Exists false and Size 0. The
    // file under its new name needs an entry of its own.
    seen_.reset();
    tree_->record("Rename", path_);
    return Status();
  }

  std::int64_t Size() const override {
    return seen_ && !seen_->isDir ? static_cast<std::int64_t>(seen_->content.size()) : 0;
  }

  Status StartMonitor(const std::shared_ptr<syncer::Profile>& profile) override {
    if (Status entered = tree_->enter(FakeOp::kStartMonitor, path_); !entered.ok()) {
      return entered;
    }
    {
      std::lock_guard lock(tree_->mu_);
      auto it = tree_->nodes_.find(path_);
      if (it == tree_->nodes_.end() || !it->second.isDir) {
        return Status::Error("Can't start monitoring a non-directory");
      }
      // Watches form a set: starting the same profile twice on one folder keeps a single watch,
      // though the journal gets two lines.
      tree_->watches_.emplace(profile->ID(), path_);
    }
    tree_->record("StartMonitor", path_);
    return Status();
  }

  Status StopMonitor(const std::shared_ptr<syncer::Profile>& profile) override {
    if (Status entered = tree_->enter(FakeOp::kStopMonitor, path_); !entered.ok()) return entered;
    {
      std::lock_guard lock(tree_->mu_);
      const std::string profileID = profile->ID();
      // Ends this profile's watches on the folder and below it and leaves those of other profiles.
      // Finding none is still a success.
      std::erase_if(tree_->watches_, [&](const auto& watch) {
        return watch.first == profileID && tree_->below(watch.second, path_);
      });
    }
    tree_->record("StopMonitor", path_);
    return Status();
  }

  Status Write(std::unique_ptr<base::Reader> reader, std::int64_t size,
               base::Time modified) override {
    // The reader is closed exactly once on every way out of this method, whether it succeeds or
    // fails.
    Status entered = tree_->enter(FakeOp::kWrite, path_);
    if (!entered.ok()) {
      (void)reader->Close();
      return entered;
    }
    std::string content;
    char buffer[4096];
    for (;;) {
      Result<std::size_t> n = reader->Read(buffer, sizeof buffer);
      if (!n) {
        (void)reader->Close();
        return n.status();
      }
      if (*n == 0) break;
      content.append(buffer, *n);
    }
    if (Status closed = reader->Close(); !closed.ok()) return closed;
    // The tree has not been touched up to here, so a failed read, a failed close or a wrong length
    // leaves the old file in place. The length must match exactly: with 5 bytes announced, both 3
    // and 7 give the error.
    if (static_cast<std::int64_t>(content.size()) != size) return Status::Error("short write");
    {
      std::lock_guard lock(tree_->mu_);
      auto it = tree_->nodes_.find(path_);
      // Only a folder is refused; an existing file is replaced whole, content and time together.
      if (it != tree_->nodes_.end() && it->second.isDir) {
        return Status::Error("open " + ID() + ": is a directory");
      }
      tree_->nodes_[path_] = FakeTree::Node{false, std::move(content), modified};
    }
    tree_->record("Write", path_);
    return Status();
  }

  Result<syncer::EntryState> Current() const override {
    if (Status entered = tree_->enter(FakeOp::kCurrent, path_); !entered.ok()) return entered;
    // The temporary entry takes a fresh snapshot in its constructor, so the answer is the present
    // state while this entry's seen_ stays as it was.
    return FakeEntry(tree_, path_).Seen();
  }

 private:
  // The old name with the stamp before its extension, in the same folder.
  std::string renamedPath() const {
    // A dot counts only inside the name. /a/b.txt has nameStart 3 and dot 4, so the stamp goes
    // between b and .txt; /a.d/b has its dot at 2, before nameStart 5, so the stamp goes at the
    // end. Without a separator rfind gives npos, and adding 1 wraps to 0.
    const std::size_t nameStart = path_.rfind(tree_->separator()) + 1;
    std::size_t dot = path_.rfind('.');
    if (dot == std::string::npos || dot < nameStart) dot = path_.size();
    return path_.substr(0, dot) + platform::RenameStamp(base::Now()) + path_.substr(dot);
  }

  const std::shared_ptr<FakeTree> tree_;
  const std::string path_;
  std::optional<FakeTree::Node> seen_;
  bool deleted_ = false;
};

FakeTree::FakeTree(std::string label, std::string base, char separator,
                   std::shared_ptr<Journal> journal)
    : label_(std::move(label)),
      base_(std::move(base)),
      separator_(separator),
      journal_(journal ? std::move(journal) : std::make_shared<Journal>()) {
  nodes_[""] = Node{true, {}, {}};
}

std::shared_ptr<FakeTree> FakeTree::Make(std::string label, std::string base, char separator,
                                         std::shared_ptr<Journal> journal) {
  // make_shared cannot reach the private constructor. The tree has to be owned by a shared_ptr,
  // because Entry calls shared_from_this.
  return std::shared_ptr<FakeTree>(
      new FakeTree(std::move(label), std::move(base), separator, std::move(journal)));
}

// Setup goes straight to the map: no hook, count or journal line, and missing parent folders are
// not created.
void FakeTree::PutFile(const std::string& path, const std::string& content, base::Time modified) {
  std::lock_guard lock(mu_);
  nodes_[path] = Node{false, content, modified};
}

void FakeTree::PutDir(const std::string& path) {
  std::lock_guard lock(mu_);
  nodes_[path] = Node{true, {}, {}};
}

void FakeTree::Remove(const std::string& path) {
  std::lock_guard lock(mu_);
  std::erase_if(nodes_, [&](const auto& node) { return below(node.first, path); });
  // A watch ends with its folder, and putting the folder back does not bring it back.
  std::erase_if(watches_, [&](const auto& watch) { return below(watch.second, path); });
}

bool FakeTree::below(const std::string& path, const std::string& top) const {
  // Adding the separator keeps siblings apart: with top /a, /a/b lies below and /ab does not. With
  // the root as top every path that begins with the separator matches.
  return path == top || path.starts_with(top + separator_);
}

bool FakeTree::Has(const std::string& path) const {
  return find(path).has_value();
}

bool FakeTree::IsDir(const std::string& path) const {
  std::optional<Node> node = find(path);
  return node && node->isDir;
}

std::string FakeTree::Content(const std::string& path) const {
  std::optional<Node> node = find(path);
  return node ? node->content : std::string();
}

base::Time FakeTree::ModifiedOf(const std::string& path) const {
  std::optional<Node> node = find(path);
  return node ? node->modified : base::Time{};
}

std::vector<std::string> FakeTree::Paths() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> paths;
  for (const auto& node : nodes_) paths.push_back(node.first);
  return paths;
}

std::shared_ptr<syncer::Syncer> FakeTree::Entry(const std::string& path) {
  return std::make_shared<FakeEntry>(shared_from_this(), path);
}

std::shared_ptr<syncer::Syncer> FakeTree::DeletedEntry(const std::string& path) {
  std::shared_ptr<syncer::Syncer> entry = Entry(path);
  entry->SetDeleted(true);
  return entry;
}

void FakeTree::Fail(FakeOp op, Status error) {
  std::lock_guard lock(mu_);
  if (error.ok()) {
    failures_.erase(op);
  } else {
    failures_[op] = std::move(error);
  }
}

void FakeTree::OnCall(FakeOp op, std::function<void(const std::string& path)> hook) {
  std::lock_guard lock(mu_);
  if (hook) {
    hooks_[op] = std::move(hook);
  } else {
    hooks_.erase(op);
  }
}

int FakeTree::Calls(FakeOp op) const {
  std::lock_guard lock(mu_);
  auto it = calls_.find(op);
  return it == calls_.end() ? 0 : it->second;
}

std::vector<std::string> FakeTree::Watches() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> watches;
  for (const auto& [profileID, path] : watches_) watches.push_back(profileID + " " + path);
  return watches;
}

// Hands out a copy, so the result can be used without the lock and later changes to the tree do
// not reach it. The entries' snapshots rest on this.
std::optional<FakeTree::Node> FakeTree::find(const std::string& path) const {
  std::lock_guard lock(mu_);
  auto it = nodes_.find(path);
  if (it == nodes_.end()) return std::nullopt;
  return it->second;
}

Status FakeTree::enter(FakeOp op, const std::string& path) {
  // The hook is copied under the lock and called without it, so it may use the tree, wait in a
  // Gate or even replace itself. The failure is looked up only afterwards, which lets a hook call
  // Fail and have it apply to this very call.
  std::function<void(const std::string&)> hook;
  {
    std::lock_guard lock(mu_);
    ++calls_[op];
    if (auto it = hooks_.find(op); it != hooks_.end()) hook = it->second;
  }
  if (hook) hook(path);
  std::lock_guard lock(mu_);
  auto it = failures_.find(op);
  return it == failures_.end() ? Status() : it->second;
}

void FakeTree::record(const std::string& operation, const std::string& path) {
  journal_->Add(label_ + " " + operation + " " + path);
}

void Gate::Pass() {
  std::unique_lock lock(mu_);
  // Counted before the wait, so a test can see the arrival while the operation is still held. No
  // notification is needed for it, because WaitForArrivals polls.
  ++arrivals_;
  changed_.wait(lock, [&] { return open_; });
}

::testing::AssertionResult Gate::WaitForArrivals(int n, std::chrono::milliseconds deadline) {
  // The mutex is held only while one poll reads the count, so Pass can get in between two polls.
  return Eventually(
      [&] {
        std::lock_guard lock(mu_);
        return arrivals_;
      },
      ::testing::Ge(n), deadline);
}

void Gate::Open() {
  std::lock_guard lock(mu_);
  open_ = true;
  // Several threads may be held at once, and waking just one would leave the others waiting.
  changed_.notify_all();
}

}  // namespace brinmoor::testing
