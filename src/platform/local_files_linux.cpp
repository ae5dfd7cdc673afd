// The local disk over POSIX calls. A replacement is created with O_EXCL, so a temporary name
// that is already taken is never opened, and moved into place with rename(2), which swaps the
// name atomically. The no-replace rename uses renameat2's RENAME_NOREPLACE where the file system
// supports it.

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string_view>

#include "platform/file_path.h"
#include "platform/local_files.h"
#include "platform/os_error.h"
#include "platform/unique_fd.h"

namespace brinmoor::platform {
namespace {

// How many temporary names are tried; a clash is possible in principle only.
constexpr int kNameAttempts = 8;

base::Time timeOf(const timespec& ts) {
  return base::Time(std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec));
}

// Rounds down rather than toward zero, because futimens rejects a tv_nsec outside 0 to 999999999.
// A time a quarter second before 1970 becomes tv_sec -1 and tv_nsec 750000000.
timespec timespecOf(base::Time t) {
  auto secs = std::chrono::floor<std::chrono::seconds>(t);
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(secs.time_since_epoch().count());
  ts.tv_nsec = static_cast<long>((t - secs).count());
  return ts;
}

struct DirCloser {
  void operator()(DIR* dir) const noexcept { closedir(dir); }
};
using UniqueDir = std::unique_ptr<DIR, DirCloser>;

// FileReader takes both the opening's metadata and the later check's through this one conversion,
// so an untouched file compares equal to the nanosecond.
FileMetadata metadataOf(const struct stat& st) {
  return FileMetadata{static_cast<std::int64_t>(st.st_size), timeOf(st.st_mtim),
                      S_ISDIR(st.st_mode)};
}

class FileReader final : public OpenedFile {
 public:
  FileReader(UniqueFd fd, std::string path, FileMetadata opened)
      : fd_(std::move(fd)), path_(std::move(path)), opened_(opened) {}

  // Makes one successful read(2) per call, so it may give fewer than n bytes, and 0 at the end.
  // With an opened size of 10 and a buffer of 4, the reads give 4, 4 and 2; the third brings read_
  // to 10 and is checked before its bytes are handed out.
  Result<std::size_t> Read(char* buffer, std::size_t n) override {
    for (;;) {
      ssize_t got = ::read(fd_.get(), buffer, n);
      if (got < 0) {
        if (errno == EINTR) continue;
        return ErrnoStatus("read", path_, errno);
      }
      read_ += got;
      // A file that shrank never reaches the opened size, so the end of the data has to trigger
      // the check as well.
      if (got == 0 || read_ >= opened_.size) {
        if (Status same = unchanged(); !same.ok()) return same;
      }
      return static_cast<std::size_t>(got);
    }
  }

  Status Close() override {
    if (fd_.Close() != 0) return ErrnoStatus("close", path_, errno);
    return Status();
  }

  const FileMetadata& Opened() const override { return opened_; }

 private:
  // Asks the descriptor, not the path: another file renamed over path_ does not count as a change
  // to the one being read.
  Status unchanged() const {
    struct stat st {};
    if (::fstat(fd_.get(), &st) != 0) return ErrnoStatus("stat", path_, errno);
    FileMetadata now = metadataOf(st);
    if (now.size == opened_.size && now.modified == opened_.modified) return Status();
    return Status::Error(kChangedWhileRead,
                         "read " + path_ + ": the file changed while it was read");
  }

  UniqueFd fd_;
  const std::string path_;
  const FileMetadata opened_;
  std::int64_t read_ = 0;
};

class PosixReplacement final : public FileReplacement {
 public:
  PosixReplacement(std::string path, std::string tempPath, UniqueFd fd)
      : path_(std::move(path)), tempPath_(std::move(tempPath)), fd_(std::move(fd)) {}

  // After a successful rename the temporary name is no longer this object's, so it must not be
  // unlinked then. In every other case the half-built file goes away here.
  ~PosixReplacement() override {
    if (!committed_) ::unlink(tempPath_.c_str());
  }

  // Gives the new content the permission bits of the file it replaces, if that is a file.
  Status KeepPermissions() {
    // With no regular file at the path, the new content keeps the mode it was created with, 0666
    // less the umask.
    struct stat old {};
    if (::stat(path_.c_str(), &old) != 0 || !S_ISREG(old.st_mode)) return Status();
    // The mask drops the file type: 0100644 becomes 0644. Unlike the mode given to open, fchmod's
    // is not reduced by the umask.
    if (::fchmod(fd_.get(), old.st_mode & 07777) != 0) return ErrnoStatus("chmod", path_, errno);
    return Status();
  }

  Status Write(const char* data, std::size_t n) override {
    while (n > 0) {
      ssize_t put = ::write(fd_.get(), data, n);
      if (put < 0) {
        if (errno == EINTR) continue;
        return ErrnoStatus("write", path_, errno);
      }
      data += put;
      n -= static_cast<std::size_t>(put);
      written_ += put;
    }
    if (written_ - startedTo_ >= kWritebackStep) return startWriteback();
    return Status();
  }

  Status Finish(base::Time modified) override {
    timespec times[2] = {{0, UTIME_NOW}, timespecOf(modified)};
    if (::futimens(fd_.get(), times) != 0) return ErrnoStatus("chtimes", path_, errno);
    return startWriteback();
  }

  Status Place() override {
    if (fd_.Close() != 0) return ErrnoStatus("close", path_, errno);
    if (::rename(tempPath_.c_str(), path_.c_str()) != 0) {
      return ErrnoStatus("rename", path_, errno);
    }
    committed_ = true;
    return Status();
  }

  // The content's own flush, for a replacement finished alone.
  Status Flush() {
    if (::fsync(fd_.get()) != 0) return ErrnoStatus("sync", path_, errno);
    return Status();
  }

  // Flushes the whole file system the content is on.
  Status FlushFileSystem() {
    if (::syncfs(fd_.get()) != 0) return ErrnoStatus("sync", path_, errno);
    return Status();
  }

  // After a flush of its file system: the content's own write-out error, if it had one. The
  // pages are clean by then, so this writes nothing; it only waits for them and reports how
  // their writing went, which the file system's flush tells only for all files at once.
  Status WrittenOut() {
    constexpr unsigned kWaitAll =
        SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER;
    if (::sync_file_range(fd_.get(), 0, 0, kWaitAll) != 0) {
      return ErrnoStatus("sync", path_, errno);
    }
    return Status();
  }

  // The device the content is on, for a flush of its file system.
  Result<dev_t> device() const {
    struct stat st {};
    if (::fstat(fd_.get(), &st) != 0) return ErrnoStatus("stat", path_, errno);
    return st.st_dev;
  }

 private:
  // Asks the disk to start writing what was written since the last call, without waiting: the
  // flush at the end then waits for little, and writes of many files side by side reach the
  // disk together. What an earlier call started is waited for and dropped from memory: a large
  // content then goes through the same few megabytes of memory at the disk's pace instead of
  // filling the page cache with the whole file (pushing out what other programs keep there, and
  // taking memory that a virtual machine may first have to fetch). The start is only a hint;
  // the wait reports how the writing went, which the flush would no longer tell.
  Status startWriteback() {
    if (written_ > startedTo_) {
      (void)::sync_file_range(fd_.get(), startedTo_, written_ - startedTo_, SYNC_FILE_RANGE_WRITE);
    }
    if (startedTo_ > droppedTo_) {
      constexpr unsigned kWaitAll =
          SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER;
      if (::sync_file_range(fd_.get(), droppedTo_, startedTo_ - droppedTo_, kWaitAll) != 0) {
        return ErrnoStatus("write", path_, errno);
      }
      (void)::posix_fadvise(fd_.get(), droppedTo_, startedTo_ - droppedTo_, POSIX_FADV_DONTNEED);
      droppedTo_ = startedTo_;
    }
    startedTo_ = written_;
    return Status();
  }

  // Large content starts going to the disk while it is still being written, in steps of this.
  static constexpr off_t kWritebackStep = off_t{8} * 1024 * 1024;

  const std::string path_;
  const std::string tempPath_;
  UniqueFd fd_;
  bool committed_ = false;
  off_t written_ = 0;
  off_t startedTo_ = 0;
  off_t droppedTo_ = 0;
};

}  // namespace

std::optional<FileMetadata> ReadFileMetadata(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return metadataOf(st);
}

Result<std::vector<std::string>> ReadFolderNames(const std::string& folder) {
  UniqueDir dir(::opendir(folder.c_str()));
  if (!dir) return ErrnoStatus("open", folder, errno);
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on failure; only an errno cleared before each call
    // tells them apart.
    errno = 0;
    dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) {
      if (errno != 0) return ErrnoStatus("readdirent", folder, errno);
      return names;
    }
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
}

Result<std::unique_ptr<OpenedFile>> OpenFileWithMetadata(const std::string& path) {
  // Opened first and examined through the descriptor, so the metadata belongs to the very file
  // that will be read.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return ErrnoStatus("open", path, errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return ErrnoStatus("stat", path, errno);
  return std::unique_ptr<OpenedFile>(
      std::make_unique<FileReader>(std::move(fd), path, metadataOf(st)));
}

Result<std::unique_ptr<base::Reader>> OpenFileForReading(const std::string& path) {
  Result<std::unique_ptr<OpenedFile>> opened = OpenFileWithMetadata(path);
  if (!opened.ok()) return opened.status();
  return std::unique_ptr<base::Reader>(std::move(*opened));
}

Result<std::unique_ptr<FileReplacement>> BeginReplacing(
    const std::string& path, const std::function<std::string()>& newTemporaryName) {
  std::string folder = DirName(path);
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    // The temporary file shares the target's folder because rename(2) cannot cross file systems.
    std::string candidate = JoinPath({folder, newTemporaryName()});
    UniqueFd fd(::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (!fd.valid()) {
      // Only a taken name is worth another try; an error such as a missing folder would meet the
      // next name too.
      if (errno == EEXIST) continue;
      return ErrnoStatus("open", path, errno);
    }
    // From here the object owns the temporary file, so a failure in KeepPermissions also removes
    // it.
    auto replacement = std::make_unique<PosixReplacement>(path, candidate, std::move(fd));
    if (Status s = replacement->KeepPermissions(); !s.ok()) return s;
    return std::unique_ptr<FileReplacement>(std::move(replacement));
  }
  return ErrnoStatus("open", path, EEXIST);
}

Status FlushFinished(const std::vector<FileReplacement*>& finished) {
  // Every replacement comes from BeginReplacing.
  auto posix = [](FileReplacement* r) -> PosixReplacement& {
    return static_cast<PosixReplacement&>(*r);
  };
  if (finished.size() == 1) return posix(finished.front()).Flush();
  std::vector<dev_t> flushed;
  for (FileReplacement* r : finished) {
    PosixReplacement& replacement = posix(r);
    Result<dev_t> device = replacement.device();
    if (!device.ok()) return device.status();
    if (std::find(flushed.begin(), flushed.end(), *device) != flushed.end()) continue;
    if (Status s = replacement.FlushFileSystem(); !s.ok()) return s;
    flushed.push_back(*device);
  }
  for (FileReplacement* r : finished) {
    if (Status s = posix(r).WrittenOut(); !s.ok()) return s;
  }
  return Status();
}

Status RemoveTree(const std::string& path) {
  struct stat st {};
  // lstat describes a link itself, so a link to a folder is unlinked below and never entered.
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return Status();
    return ErrnoStatus("lstat", path, errno);
  }
  if (S_ISDIR(st.st_mode)) {
    Result<std::vector<std::string>> names = ReadFolderNames(path);
    if (!names.ok()) {
      // The folder vanished after the lstat, which counts as removed, like ENOENT from rmdir and
      // unlink below.
      if (names.status().Is(kNotExist)) return Status();
      return names.status();
    }
    for (const std::string& name : *names) {
      if (Status s = RemoveTree(JoinPath({path, name})); !s.ok()) return s;
    }
    if (::rmdir(path.c_str()) != 0 && errno != ENOENT) return ErrnoStatus("remove", path, errno);
    return Status();
  }
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return ErrnoStatus("remove", path, errno);
  return Status();
}

Status MakeFolder(const std::string& path) {
  // A folder that already exists is reported as an error (EEXIST), not as success.
  if (::mkdir(path.c_str(), 0777) != 0) return ErrnoStatus("mkdir", path, errno);
  return Status();
}

Status RenameNoReplace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
    return Status();
  }
  // Saved at once, since the calls below may overwrite errno.
  int err = errno;
  if (err == EINVAL || err == ENOSYS) {
    // A file system that cannot refuse atomically: look first, then rename.
    struct stat st {};
    // lstat also finds a link whose target is missing, so such a link still counts as something at
    // `to`.
    if (::lstat(to.c_str(), &st) == 0) return ErrnoStatus("rename", from + " " + to, EEXIST);
    if (::rename(from.c_str(), to.c_str()) == 0) return Status();
    err = errno;
  }
  return ErrnoStatus("rename", from + " " + to, err);
}

// Meant to follow the renames: fsync on a file does not cover its name, which is an entry of the
// folder.
Status FlushFolder(const std::string& folder) {
  UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return ErrnoStatus("open", folder, errno);
  if (::fsync(fd.get()) != 0) return ErrnoStatus("sync", folder, errno);
  return Status();
}

}  // namespace brinmoor::platform
