#include "local/disk.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "local/temp_names.h"
#include "platform/file_path.h"
#include "platform/os_error.h"
#include "platform/unique_fd.h"

namespace brinmoor::local {
namespace {

using platform::ErrnoStatus;
using platform::UniqueFd;

util::Time timeOf(const timespec& ts) {
  return util::Time(std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec));
}

timespec timespecOf(util::Time t) {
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

class FileReader final : public util::Reader {
 public:
  explicit FileReader(UniqueFd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}

  Result<std::size_t> Read(char* buffer, std::size_t n) override {
    for (;;) {
      ssize_t got = ::read(fd_.get(), buffer, n);
      if (got >= 0) return static_cast<std::size_t>(got);
      if (errno != EINTR) return ErrnoStatus("read", path_, errno);
    }
  }

  Status Close() override {
    if (fd_.Close() != 0) return ErrnoStatus("close", path_, errno);
    return Status();
  }

 private:
  UniqueFd fd_;
  const std::string path_;
};

Status writeAll(int fd, const char* data, std::size_t n, const std::string& path) {
  while (n > 0) {
    ssize_t put = ::write(fd, data, n);
    if (put < 0) {
      if (errno == EINTR) continue;
      return ErrnoStatus("write", path, errno);
    }
    data += put;
    n -= static_cast<std::size_t>(put);
  }
  return Status();
}

// Removes the temporary file on the ways out that do not rename it into place.
class TemporaryFile {
 public:
  ~TemporaryFile() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  void Keep() { path_.clear(); }
  std::string path_;
};

}  // namespace

std::optional<Metadata> ReadMetadata(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return Metadata{static_cast<std::int64_t>(st.st_size), timeOf(st.st_mtim), S_ISDIR(st.st_mode)};
}

Result<std::vector<std::string>> ReadNames(const std::string& folder) {
  UniqueDir dir(::opendir(folder.c_str()));
  if (!dir) return ErrnoStatus("open", folder, errno);
  std::vector<std::string> names;
  for (;;) {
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

Result<std::unique_ptr<util::Reader>> OpenForReading(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return ErrnoStatus("open", path, errno);
  return std::unique_ptr<util::Reader>(std::make_unique<FileReader>(std::move(fd), path));
}

Status WriteReplacing(const std::string& path, util::Reader& reader, std::int64_t size,
                      util::Time modified) {
  std::string folder = platform::DirName(path);
  TemporaryFile temp;
  UniqueFd fd;
  // A clash with another temporary name is possible in principle only; a few tries settle it.
  for (int attempt = 0; attempt < 8 && !fd.valid(); ++attempt) {
    std::string candidate = platform::JoinPath({folder, NewTemporaryName()});
    fd.Reset(::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (fd.valid()) {
      temp.path_ = candidate;
    } else if (errno != EEXIST) {
      return ErrnoStatus("open", path, errno);
    }
  }
  if (!fd.valid()) return ErrnoStatus("open", path, EEXIST);

  struct stat old {};
  if (::stat(path.c_str(), &old) == 0 && S_ISREG(old.st_mode)) {
    if (::fchmod(fd.get(), old.st_mode & 07777) != 0) return ErrnoStatus("chmod", path, errno);
  }

  std::int64_t copied = 0;
  char buffer[64 * 1024];
  for (;;) {
    Result<std::size_t> got = reader.Read(buffer, sizeof buffer);
    if (!got.ok()) return got.status();
    if (*got == 0) break;
    if (Status s = writeAll(fd.get(), buffer, *got, path); !s.ok()) return s;
    copied += static_cast<std::int64_t>(*got);
  }
  if (copied != size) return Status::Error("short write");

  timespec times[2] = {{0, UTIME_NOW}, timespecOf(modified)};
  if (::futimens(fd.get(), times) != 0) return ErrnoStatus("chtimes", path, errno);
  if (::fsync(fd.get()) != 0) return ErrnoStatus("sync", path, errno);
  if (fd.Close() != 0) return ErrnoStatus("close", path, errno);
  if (::rename(temp.path_.c_str(), path.c_str()) != 0) return ErrnoStatus("rename", path, errno);
  temp.Keep();
  return Status();
}

Status RemoveTree(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return Status();
    return ErrnoStatus("lstat", path, errno);
  }
  if (S_ISDIR(st.st_mode)) {
    Result<std::vector<std::string>> names = ReadNames(path);
    if (!names.ok()) {
      if (names.status().Is(platform::kNotExist)) return Status();
      return names.status();
    }
    for (const std::string& name : *names) {
      if (Status s = RemoveTree(platform::JoinPath({path, name})); !s.ok()) return s;
    }
    if (::rmdir(path.c_str()) != 0 && errno != ENOENT) return ErrnoStatus("remove", path, errno);
    return Status();
  }
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return ErrnoStatus("remove", path, errno);
  return Status();
}

Status MakeFolder(const std::string& path) {
  if (::mkdir(path.c_str(), 0777) != 0) return ErrnoStatus("mkdir", path, errno);
  return Status();
}

Status RenameNoReplace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
    return Status();
  }
  int err = errno;
  if (err == EINVAL || err == ENOSYS) {
    // A file system that cannot refuse atomically: look first, then rename.
    struct stat st {};
    if (::lstat(to.c_str(), &st) == 0) return ErrnoStatus("rename", from + " " + to, EEXIST);
    if (::rename(from.c_str(), to.c_str()) == 0) return Status();
    err = errno;
  }
  return ErrnoStatus("rename", from + " " + to, err);
}

}  // namespace brinmoor::local
