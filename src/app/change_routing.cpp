#include "app/change_routing.h"

#include <algorithm>
#include <chrono>
#include <string_view>
#include <utility>

#include "app/retry.h"
#include "base/path_text.h"
#include "log/activity_log.h"
#include "platform/file_path.h"
#include "remote/remote_entry.h"

namespace brinmoor::app {

namespace {

bool inside(const std::string& root, const std::string& path, char separator) {
  if (path == root) return true;
  const std::string prefix = root.ends_with(separator) ? root : root + separator;
  return path.starts_with(prefix);
}

Status outside(const std::string& path, const std::string& root) {
  return Status::Error("Path " + path + " lies outside the sync folder " + root);
}

// Reconciles the pair and puts it on the retry queue when that fails. A pair whose profile has
// been stopped has nobody left to carry it out; retrying it would only end in an activity-log
// entry about a profile the user switched off.
void reconcileOrRetry(const std::shared_ptr<syncer::Profile>& p,
                      const std::shared_ptr<syncer::Syncer>& local,
                      const std::shared_ptr<syncer::Syncer>& remote, std::string_view logType) {
  EntryBuilders builders = EntriesFor(*p);
  // A "try again now" that comes while this runs is meant for it too, should it fail.
  const auto began = std::chrono::steady_clock::now();
  Status synced = SyncDecidingAgain(*p, local, remote, builders);
  NoteOutcome(*p, *local, synced, NextRetryEstimate(retryQueue().Pending()));
  if (synced.ok() || synced.Is(syncer::kProfileStopped)) return;
  retryQueue().Submit(std::make_shared<syncRetry>(p, local, remote, std::string(logType),
                                                  std::move(synced), std::move(builders), began));
}

}  // namespace

Result<std::string> remotePathFor(const syncer::Profile& p, const syncer::Syncer& s) {
  std::string rootPath = p.Remote->Path(p);
  std::replace(rootPath.begin(), rootPath.end(), '\\', '/');
  const std::string root = base::CleanPath(rootPath, '/');
  std::string below = s.ID() == p.Local->ID() ? std::string() : platform::ToSlash(s.Path(p));
  // The remote entry reads a backslash as a slash; the check below must see what it will see.
  std::replace(below.begin(), below.end(), '\\', '/');
  std::string path = base::JoinPath({root, below}, '/');
  if (!inside(root, path, '/')) return outside(path, root);
  return path;
}

Result<std::string> localPathFor(const syncer::Profile& p, const syncer::Syncer& s) {
  const std::string rootPath = p.Local->Path(p);
  const std::string root = platform::JoinPath({rootPath});
  const std::string below = s.ID() == p.Remote->ID() ? std::string() : s.Path(p);
  std::string path = platform::JoinPath({rootPath, below});
  if (!inside(root, path, platform::kSeparator)) return outside(path, root);
  return path;
}

void reconcilePair(const std::shared_ptr<syncer::Profile>& p,
                   const std::shared_ptr<syncer::Syncer>& local,
                   const std::shared_ptr<syncer::Syncer>& remote) {
  reconcileOrRetry(p, local, remote, log::kBoth);
}

void localChanges(const std::shared_ptr<syncer::Profile>& p,
                  const std::shared_ptr<syncer::Syncer>& s) {
  Result<std::shared_ptr<remote::File>> remote = [&]() -> Result<std::shared_ptr<remote::File>> {
    auto root = std::dynamic_pointer_cast<remote::File>(p->Remote);
    if (!root) return Status::Error("The remote sync root is not a server entry");
    Result<std::string> path = remotePathFor(*p, *s);
    if (!path) return path.status();
    return remote::File::New(root->Client(), *path);
  }();
  if (!remote) {
    log::New("Error building remote syncer for local syncer " + s->ID() +
                 " Error: " + remote.status().text(),
             log::kLocal, p->Name);
    // The change itself is not kept; comparing the trees again once the server answers finds it.
    NoteOutcome(*p, *s, remote.status(), NextRetryEstimate(1));
    p->RequestRescan();
    return;
  }
  reconcileOrRetry(p, s, *remote, log::kLocal);
}

void remoteChanges(const std::shared_ptr<syncer::Profile>& p,
                   const std::shared_ptr<syncer::Syncer>& s) {
  Result<std::string> path = localPathFor(*p, *s);
  Result<std::shared_ptr<syncer::Syncer>> local =
      path ? EntriesFor(*p).local(*path) : Result<std::shared_ptr<syncer::Syncer>>(path.status());
  if (!local) {
    log::New("Error building local syncer for remote syncer " + s->ID() +
                 " Error: " + local.status().text(),
             log::kRemote, p->Name);
    return;
  }
  reconcileOrRetry(p, *local, s, log::kRemote);
}

}  // namespace brinmoor::app
