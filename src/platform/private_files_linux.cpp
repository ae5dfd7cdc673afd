/*
 * Narrows, reads and replaces owner-only files with plain POSIX calls. Reading opens the file once
 * and does its checks, the narrowing and the reading on that one descriptor. Writing fills a
 * temporary file beside the target and renames it only after the content has been synced.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/os_error.h"
#include "platform/private_files.h"
#include "platform/unique_fd.h"

namespace brinmoor::platform {
namespace {

Status reason(int err) {
  return Status::Error(kOsError, std::strerror(err), err);
}

}  // namespace

Result<bool> KeepPrivate(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return false;
    return ErrnoStatus("stat", path, errno);
  }
  // A link is left alone: chmod would change whatever it points to.
  if (S_ISLNK(st.st_mode)) return false;
  const mode_t mode = st.st_mode & 07777;
  // Only the owner's own bits survive: a folder with 0755 becomes 0700, a file with 0755 becomes
  // 0600. Set-id and sticky bits go as well, since the mask of 07777 includes them.
  const mode_t owner = S_ISDIR(st.st_mode) ? (mode & 0700) : (mode & 0600);
  if (mode == owner) return false;
  if (::chmod(path.c_str(), owner) != 0) return ErrnoStatus("chmod", path, errno);
  return true;
}

Result<std::optional<std::string>> ReadPrivateFile(const std::string& path, std::size_t limit) {
  // With O_NOFOLLOW a path that ends in a link fails to open instead of reading the link's target.
  UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!file.valid()) {
    if (errno == ENOENT) return std::optional<std::string>();
    return reason(errno);
  }
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) return reason(errno);
  if (!S_ISREG(info.st_mode)) return Status::Error(kOsError, "not a regular file");
  if ((info.st_mode & 077) != 0 && ::fchmod(file.get(), 0600) != 0) return reason(errno);
  std::string content;
  char buffer[256];
  for (;;) {
    ssize_t n = ::read(file.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return reason(errno);
    if (n == 0) break;
    content.append(buffer, static_cast<std::size_t>(n));
    // Checked after each chunk, so memory never holds more than one buffer beyond the limit. A
    // file of exactly `limit` bytes is still returned.
    if (content.size() > limit) return std::optional<std::string>();
  }
  return std::optional<std::string>(std::move(content));
}

Status WritePrivateFile(const std::string& path, std::string_view content) {
  const std::string temporary = path + ".new";
  (void)::unlink(temporary.c_str());
  // O_EXCL refuses a file that appeared after the unlink, so the mode given here is that of a
  // newly made file.
  UniqueFd file(
      ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!file.valid()) return reason(errno);
  std::size_t written = 0;
  while (written < content.size()) {
    ssize_t n = ::write(file.get(), content.data() + written, content.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // The error is taken before unlink, which may overwrite errno.
      Status error = reason(errno);
      (void)::unlink(temporary.c_str());
      return error;
    }
    written += static_cast<std::size_t>(n);
  }
  // The content must reach the disk before the name changes; otherwise a crash could leave an
  // incomplete file at `path`.
  if (::fsync(file.get()) != 0 || ::rename(temporary.c_str(), path.c_str()) != 0) {
    Status error = reason(errno);
    (void)::unlink(temporary.c_str());
    return error;
  }
  return Status();
}

}  // namespace brinmoor::platform
