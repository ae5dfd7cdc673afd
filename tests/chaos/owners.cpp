/*
 * Makes random file and folder changes on one side and notes in a shared model what that side
 * should hold afterwards. Step draws an operation, which picks its target from the model and,
 * before it edits or deletes, has intact compare the side with the last recorded hash and size.
 * The change then goes through the virtual write, remove or makeFolder, and the model is updated
 * once that call has succeeded, so a refused change leaves just a timeline entry. LocalOwner
 * carries the calls out with file system calls, RemoteOwner with client requests that persist
 * repeats on injected faults. Model, timeline and random generator are held by reference and must
 * outlive the owners.
 */
#include "chaos/owners.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <thread>

#include "brinmoorclient/error.h"
#include "brinmoorclient/file.h"
#include "support/readers.h"
#include "support/temp_dir.h"

namespace brinmoor::chaos {
namespace {

namespace fs = std::filesystem;

// A file's next version comes at least this long after the last one, so its modification time
// lands in another whole second: the program compares times at that precision.
constexpr double kSameFileGap = 1.3;
// Past this many live files an owner deletes instead of creating, so the trees stay small.
constexpr std::size_t kLiveFileCap = 120;

// The root is the empty string, so a name there gets no leading slash. That matters because root_
// / path would drop root_ if path were absolute.
std::string join(const std::string& parent, const std::string& name) {
  return parent.empty() ? name : parent + "/" + name;
}

// Asking for the slash right after the folder's name keeps "ld1" from claiming "ld10/l5.txt". The
// size test comes first so that the index is valid, and it also means that a folder is not below
// itself.
bool below(const std::string& path, const std::string& folder) {
  return path.size() > folder.size() && path.starts_with(folder) && path[folder.size()] == '/';
}

}  // namespace

OwnerBase::OwnerBase(Owner who, Model& model, Timeline& timeline, std::mt19937_64& random)
    : who_(who), model_(model), timeline_(timeline), random_(random) {}

std::string OwnerBase::name() const {
  return OwnerName(who_);
}

// The root is in the list twice, which gives it double the weight of a folder: with three usable
// folders it is drawn two times in five. It also keeps the list from being empty, so size() - 1
// cannot wrap around.
std::string OwnerBase::pickParent() {
  std::vector<std::string> parents = {"", ""};
  for (const auto& [path, f] : model_.folders) {
    if (f.present && (f.owner == who_ || f.owner == Owner::kShared)) parents.push_back(path);
  }
  return parents[std::uniform_int_distribution<std::size_t>(0, parents.size() - 1)(random_)];
}

// Returns false after freezing the file, and the callers then give up their operation before
// changing anything on the side.
bool OwnerBase::intact(const std::string& path, FileModel& f) {
  std::string content;
  if (!look(path, content)) {
    // edit and deleteFile pass over frozen files, and deleteFolder passes over a folder with a
    // live one below it, so the same file is not reported again by a later step.
    f.frozen = true;
    timeline_.Anomaly(name() + " found its file gone from its side (last written v" +
                          std::to_string(f.version) + ")",
                      path);
    return false;
  }
  if (HashOf(content) != f.hash || content.size() != f.size) {
    f.frozen = true;
    // The mark is read from the first line. Without a newline find returns npos, and substr then
    // hands over the whole content.
    std::optional<ContentMark> mark = ReadMark(content.substr(0, content.find('\n')));
    std::string held =
        mark ? "v" + std::to_string(mark->version) + " of the " + OwnerName(mark->owner)
             : std::to_string(content.size()) + " bytes of unknown content";
    timeline_.Anomaly(name() + " found its file changed on its side: it holds " + held +
                          ", the owner last wrote v" + std::to_string(f.version),
                      path);
    return false;
  }
  return true;
}

void OwnerBase::CreateFile(const std::string& parent, double now) {
  const std::string prefix = who_ == Owner::kLocal ? "l" : "r";
  static constexpr const char* kExtensions[] = {".txt", ".dat", ".md", ""};
  const std::string path =
      join(parent, prefix + std::to_string(model_.filesMade) +
                       kExtensions[std::uniform_int_distribution<int>(0, 3)(random_)]);
  // Counted before the write, so a refused create uses up its number and the next file gets a
  // fresh path. With filesMade at 7 the local owner may make "l7.md", and the next file is number
  // 8 whether or not that worked.
  ++model_.filesMade;
  std::string content = MakeContent(who_, path, 1, random_);
  std::string why;
  if (!write(path, content, true, why)) {
    timeline_.Add(name() + " could not create " + path + ": " + why, path);
    return;
  }
  model_.files[path] = FileModel{who_, 1, true, HashOf(content), content.size(), now, false};
  timeline_.Add(name() + " create " + path + " v1 (" + std::to_string(content.size()) + " bytes)",
                path);
}

// The number is the size of the folder map. Deleted folders stay in the map with present set to
// false, so their names do not come round again, while a refused folder adds no entry and leaves
// the number as it was. With four folders known, the local owner makes "ld4".
std::string OwnerBase::CreateFolder(const std::string& parent, double now) {
  const std::string path = join(parent, std::string(who_ == Owner::kLocal ? "ld" : "rd") +
                                            std::to_string(model_.folders.size()));
  std::string why;
  if (!makeFolder(path, why)) {
    timeline_.Add(name() + " could not create folder " + path + ": " + why, path);
    return "";
  }
  model_.folders[path] = FolderModel{who_, true, now};
  timeline_.Add(name() + " create folder " + path, path);
  return path;
}

void OwnerBase::edit(double now) {
  std::vector<std::string> eligible;
  for (const auto& [path, f] : model_.files) {
    // The gap is measured on the virtual clock: a file changed at 10.9 can be picked again from
    // about 12.2 on.
    if (f.owner == who_ && f.present && !f.frozen && now - f.changedAt >= kSameFileGap) {
      eligible.push_back(path);
    }
  }
  // With nothing old enough to edit, as early in a run, the step makes a new file instead of
  // passing idle.
  if (eligible.empty()) return CreateFile(pickParent(), now);
  const std::string path =
      eligible[std::uniform_int_distribution<std::size_t>(0, eligible.size() - 1)(random_)];
  FileModel& f = model_.files[path];
  if (!intact(path, f)) return;
  // The content carries the next version number, but f.version moves on after the write has
  // succeeded. After a refusal the model still describes the version written before.
  std::string content = MakeContent(who_, path, f.version + 1, random_);
  std::string why;
  if (!write(path, content, false, why)) {
    timeline_.Add(name() + " could not edit " + path + ": " + why, path);
    return;
  }
  ++f.version;
  f.hash = HashOf(content);
  f.size = content.size();
  f.changedAt = now;
  timeline_.Add(name() + " edit " + path + " v" + std::to_string(f.version) + " (" +
                    std::to_string(content.size()) + " bytes)",
                path);
}

// Unlike edit, this does nothing when no file is eligible.
void OwnerBase::deleteFile(double now) {
  std::vector<std::string> eligible;
  for (const auto& [path, f] : model_.files) {
    if (f.owner == who_ && f.present && !f.frozen && now - f.changedAt >= kSameFileGap) {
      eligible.push_back(path);
    }
  }
  if (eligible.empty()) return;
  const std::string path =
      eligible[std::uniform_int_distribution<std::size_t>(0, eligible.size() - 1)(random_)];
  FileModel& f = model_.files[path];
  if (!intact(path, f)) return;
  std::string why;
  if (!remove(path, false, why)) {
    timeline_.Add(name() + " could not delete " + path + ": " + why, path);
    return;
  }
  // The entry is kept with its last version, so that a file coming back later can be told from one
  // that no owner ever made.
  f.present = false;
  f.changedAt = now;
  timeline_.Add(name() + " delete " + path + " (after v" + std::to_string(f.version) + ")", path);
}

// Works in three passes: choose a folder whose live files are all quiet, verify those files, then
// remove the folder and mark the whole subtree as gone.
void OwnerBase::deleteFolder(double now) {
  std::vector<std::string> eligible;
  for (const auto& [path, folder] : model_.folders) {
    if (folder.owner != who_ || !folder.present || now - folder.changedAt < kSameFileGap) continue;
    bool quiet = true;
    for (const auto& [file, f] : model_.files) {
      // One frozen or recently changed live file anywhere below rules the folder out, since
      // removing the folder would change that file too. The folder's own changedAt says nothing
      // about this, because creating or editing a file does not touch it.
      if (below(file, path) && f.present && (f.frozen || now - f.changedAt < kSameFileGap)) {
        quiet = false;
      }
    }
    if (quiet) eligible.push_back(path);
  }
  if (eligible.empty()) return;
  const std::string path =
      eligible[std::uniform_int_distribution<std::size_t>(0, eligible.size() - 1)(random_)];
  int files = 0;
  for (auto& [file, f] : model_.files) {
    // Verified before anything is removed. The first file that fails is frozen by intact and the
    // folder stays, and from then on that file keeps the folder from being chosen.
    if (below(file, path) && f.present && !intact(file, f)) return;
    if (below(file, path) && f.present) ++files;
  }
  std::string why;
  if (!remove(path, true, why)) {
    timeline_.Add(name() + " could not delete folder " + path + ": " + why, path);
    return;
  }
  for (auto& [file, f] : model_.files) {
    if (below(file, path) && f.present) {
      f.present = false;
      f.changedAt = now;
    }
  }
  // The removal is recursive, so nested folders go as well. The equality test is needed because
  // below does not count the folder itself.
  for (auto& [folder, f] : model_.folders) {
    if ((folder == path || below(folder, path)) && f.present) {
      f.present = false;
      f.changedAt = now;
    }
  }
  timeline_.Add(name() + " delete folder " + path + " with " + std::to_string(files) + " files",
                path);
}

// Out of 100 rolls, 30 create a file, 32 edit, 14 delete a file, 8 create a folder, 4 delete one,
// 5 start a burst and 7 make a folder with a file in it.
void OwnerBase::Step(double now) {
  std::size_t live = 0;
  for (const auto& [path, f] : model_.files) {
    if (f.owner == who_ && f.present) ++live;
  }
  int roll = std::uniform_int_distribution<int>(0, 99)(random_);
  // Moves create and edit rolls into the delete range: with 130 live files a roll of 45 becomes 62
  // and deletes. Higher rolls keep their meaning, so bursts can still push the number past the
  // cap.
  if (live > kLiveFileCap && roll < 62) roll = 62;
  if (roll < 30) return CreateFile(pickParent(), now);
  if (roll < 62) return edit(now);
  if (roll < 76) return deleteFile(now);
  if (roll < 84) {
    CreateFolder(pickParent(), now);
    return;
  }
  if (roll < 88) return deleteFolder(now);
  if (roll < 93) {
    const std::string parent = pickParent();
    int count = std::uniform_int_distribution<int>(5, 15)(random_);
    // The whole burst shares one parent and one time, so none of these files can be edited or
    // deleted until the gap has passed.
    for (int i = 0; i < count; ++i) CreateFile(parent, now);
    return;
  }
  // A folder and a file in it at once.
  const std::string folder = CreateFolder(pickParent(), now);
  if (!folder.empty()) CreateFile(folder, now);
}

// The base class keeps its generator private, so a second reference to the same one is held here.
// Draws through either advance one sequence.
LocalOwner::LocalOwner(fs::path root, fs::path staging, Model& model, Timeline& timeline,
                       std::mt19937_64& random)
    : OwnerBase(Owner::kLocal, model, timeline, random),
      root_(std::move(root)),
      staging_(std::move(staging)),
      random_(random) {}

bool LocalOwner::write(const std::string& path, const std::string& content, bool,
                       std::string& why) {
  const fs::path target = root_ / path;
  // Half the saves go through a rename from outside the folder, as many editors save.
  const bool throughRename = std::uniform_int_distribution<int>(0, 1)(random_) == 1;
  // The counter gives each staged save its own name. Staging has to be on the target's file
  // system, since rename does not work across file systems.
  const fs::path file = throughRename ? staging_ / ("save-" + std::to_string(saves_++)) : target;
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    why = std::string("open: ") + std::strerror(errno);
    return false;
  }
  std::size_t done = 0;
  // A write may take fewer bytes than asked, so the loop goes on from where it stopped and repeats
  // a call that a signal interrupted. Empty content skips the loop and leaves an empty file.
  while (done < content.size()) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // The reason is taken before close, which may overwrite errno.
      why = std::string("write: ") + std::strerror(errno);
      ::close(fd);
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (throughRename && ::rename(file.c_str(), target.c_str()) != 0) {
    why = std::string("rename: ") + std::strerror(errno);
    ::unlink(file.c_str());
    return false;
  }
  return true;
}

bool LocalOwner::remove(const std::string& path, bool isFolder, std::string& why) {
  std::error_code ec;
  // fs::remove returns false without an error for a missing file, so that case gets its own reason
  // here. fs::remove_all does not treat a missing folder as an error and counts as success.
  if (isFolder) {
    fs::remove_all(root_ / path, ec);
  } else if (!fs::remove(root_ / path, ec) && !ec) {
    why = "no such file";
    return false;
  }
  if (ec) why = ec.message();
  return !ec;
}

bool LocalOwner::makeFolder(const std::string& path, std::string& why) {
  if (::mkdir((root_ / path).c_str(), 0755) != 0) {
    why = std::string("mkdir: ") + std::strerror(errno);
    return false;
  }
  return true;
}

bool LocalOwner::look(const std::string& path, std::string& content) {
  std::error_code ec;
  if (!fs::is_regular_file(root_ / path, ec)) return false;
  content = testing::ReadFile(root_ / path);
  return true;
}

RemoteOwner::RemoteOwner(std::shared_ptr<brinmoorclient::Client> client, std::string remoteRoot,
                         fs::path diskRoot, Model& model, Timeline& timeline,
                         std::mt19937_64& random)
    : OwnerBase(Owner::kRemote, model, timeline, random),
      client_(std::move(client)),
      remoteRoot_(std::move(remoteRoot)),
      diskRoot_(std::move(diskRoot)) {}

// The empty path gives the root without a trailing slash, which write needs for the parent of a
// top-level file.
std::string RemoteOwner::url(const std::string& path) const {
  return path.empty() ? remoteRoot_ : remoteRoot_ + "/" + path;
}

namespace {

// Runs `attempt` until it succeeds or `done` sees its effect on the server's disk. A 5xx rule
// of the stand-in server answers without doing anything, so the attempt is simply made again;
// the rules the owner uses up are not there for the program, which only makes the fault
// pattern different, not wrong.
bool persist(const std::function<Status()>& attempt, const std::function<bool()>& done,
             std::string& why) {
  // Sixty attempts with 10 ms between them add up to about 0.6 s of sleeping, after which the last
  // reason stands.
  for (int i = 0; i < 60; ++i) {
    Status s = attempt();
    // The disk is looked at when the answer was a failure, because the change may have been made
    // although the answer did not say so. Repeating a creation or deletion that had already
    // happened could then be refused.
    if (s.ok() || done()) return true;
    why = s.text();
    // A refusal without this text is taken as final and goes back to the caller at once.
    if (why.find("Injected fault") == std::string::npos) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

}  // namespace

bool RemoteOwner::write(const std::string& path, const std::string& content, bool isNew,
                        std::string& why) {
  const fs::path disk = diskRoot_ / path;
  auto done = [&] {
    std::error_code ec;
    // Compares the whole content, because for an edit the older version is already on the disk and
    // its presence proves nothing.
    return fs::is_regular_file(disk, ec) && testing::ReadFile(disk) == content;
  };
  // "rd3/r12.txt" splits into parent "rd3" and leaf "r12.txt". A path without a slash gets the
  // empty parent, which url turns into the root.
  const std::size_t slash = path.rfind('/');
  const std::string parent = slash == std::string::npos ? "" : path.substr(0, slash);
  const std::string leaf = slash == std::string::npos ? path : path.substr(slash + 1);
  return persist(
      [&]() -> Status {
        // Made anew for each attempt, since a failed upload may already have read part of the
        // previous one.
        testing::StringReader reader(content);
        const auto size = static_cast<std::int64_t>(content.size());
        // A new file is uploaded by its leaf name into the parent folder, which has to be fetched
        // first; an edit fetches the file itself and updates it.
        if (isNew) {
          Result<brinmoorclient::File> folder = client_->GetFile(url(parent));
          if (!folder) return folder.status();
          return client_->UploadFromReader(leaf, reader, size, {}, *folder).status();
        }
        Result<brinmoorclient::File> file = client_->GetFile(url(path));
        if (!file) return file.status();
        return file->Update(reader, size);
      },
      done, why);
}

bool RemoteOwner::remove(const std::string& path, bool, std::string& why) {
  const fs::path disk = diskRoot_ / path;
  return persist(
      [&]() -> Status {
        Result<brinmoorclient::File> file = client_->GetFile(url(path));
        if (!file) return file.status();
        return file->Delete();
      },
      [&] {
        std::error_code ec;
        return !fs::exists(disk, ec);
      },
      why);
}

bool RemoteOwner::makeFolder(const std::string& path, std::string& why) {
  const fs::path disk = diskRoot_ / path;
  return persist([&] { return client_->NewFolder(url(path)); },
                 [&] {
                   std::error_code ec;
                   return fs::is_directory(disk, ec);
                 },
                 why);
}

// Reads the server's disk instead of asking over the interface, so a look uses up no fault rule
// and cannot fail because of one.
bool RemoteOwner::look(const std::string& path, std::string& content) {
  std::error_code ec;
  if (!fs::is_regular_file(diskRoot_ / path, ec)) return false;
  content = testing::ReadFile(diskRoot_ / path);
  return true;
}

}  // namespace brinmoor::chaos
