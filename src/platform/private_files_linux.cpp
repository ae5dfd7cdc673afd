#include <sys/stat.h>

#include <cerrno>

#include "platform/os_error.h"
#include "platform/private_files.h"

namespace brinmoor::platform {

Result<bool> KeepPrivate(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return false;
    return ErrnoStatus("stat", path, errno);
  }
  // A link is left alone: chmod would change whatever it points to.
  if (S_ISLNK(st.st_mode)) return false;
  const mode_t mode = st.st_mode & 07777;
  const mode_t owner = S_ISDIR(st.st_mode) ? (mode & 0700) : (mode & 0600);
  if (mode == owner) return false;
  if (::chmod(path.c_str(), owner) != 0) return ErrnoStatus("chmod", path, errno);
  return true;
}

}  // namespace brinmoor::platform
