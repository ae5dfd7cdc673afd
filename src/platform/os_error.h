// Operating-system errors as Status values. errno (and, on Windows, GetLastError) becomes a
// Status in exactly this one place, worded as "op path: reason", for instance
// "open /home/u/a.txt: No such file or directory".
#pragma once

#include <string>
#include <string_view>

#include "base/status.h"

namespace brinmoor::platform {

// The path does not exist (ENOENT and its kin). Callers tell a missing file from other
// failures by this kind.
inline constexpr ErrorKind kNotExist{"file does not exist"};

// Any other failure of the operating system; the details hold the errno value as an int.
inline constexpr ErrorKind kOsError{"operating system error"};

// The Status for a failed operation `op` on `path` with the error number `err`.
Status ErrnoStatus(std::string_view op, std::string_view path, int err);

// The system's wording of an error code that a library passes on from the system: an errno
// value on Linux, a GetLastError code on Windows (LMDB does so).
std::string SystemErrorText(int code);

}  // namespace brinmoor::platform
