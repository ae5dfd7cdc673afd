/*
 * Takes the home folder from $HOME and asks the password database, by effective user ID, only when
 * that comes back empty.
 */
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "platform/current_user.h"
#include "platform/settings_locations.h"

namespace brinmoor::platform {

Result<std::string> CurrentUserHome() {
  std::string home = EnvironmentValue("HOME");
  if (!home.empty()) return home;
  const uid_t uid = geteuid();
  long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(hint > 0 ? static_cast<std::size_t>(hint) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  int rc;
  // ERANGE means the entry did not fit: 16384 bytes reach the 1 MiB cap after six doublings, and
  // ERANGE there ends as the error below.
  while ((rc = getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found)) == ERANGE &&
         buffer.size() < (1u << 20)) {
    buffer.resize(buffer.size() * 2);
  }
  if (rc != 0) {
    return Status::Error("user: lookup userid " + std::to_string(uid) + ": " + std::strerror(rc));
  }
  // An unknown user is no error to getpwuid_r, which then returns 0 with found null.
  if (found == nullptr || found->pw_dir == nullptr) {
    return Status::Error("user: unknown userid " + std::to_string(uid));
  }
  return std::string(found->pw_dir);
}

}  // namespace brinmoor::platform
