/*
 * Builds the text of a failed system call and picks its error kind from the errno value.
 */
#include <cerrno>
#include <cstring>
#include <string>

#include "platform/os_error.h"

namespace brinmoor::platform {

Status ErrnoStatus(std::string_view op, std::string_view path, int err) {
  std::string text(op);
  if (!path.empty()) {
    text += ' ';
    text += path;
  }
  text += ": ";
  text += std::strerror(err);
  // ENOTDIR counts as missing too: a parent in the path is no folder, so nothing can exist below
  // it.
  const ErrorKind& kind = (err == ENOENT || err == ENOTDIR) ? kNotExist : kOsError;
  return Status::Error(kind, std::move(text), err);
}

}  // namespace brinmoor::platform
