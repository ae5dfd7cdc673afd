// What the Windows implementations of the platform facilities share: UTF-8 paths as the UTF-16
// the wide Win32 functions take, UTF-16 back to UTF-8, owned handles, and GetLastError codes as
// Status values worded like ErrnoStatus's ("op path: reason"). Only *_windows.cpp files include
// this header.
//
// Threading: every function may be called from any thread.
#pragma once

#include <windows.h>

#include <memory>
#include <string>
#include <string_view>

#include "base/status.h"

namespace brinmoor::platform {

struct HandleCloser {
  void operator()(HANDLE h) const noexcept { CloseHandle(h); }
};
// A kernel handle (a file, a folder). Functions that fail with INVALID_HANDLE_VALUE must be
// checked before their handle is put here, so this only ever holds a real handle.
using UniqueHandle = std::unique_ptr<void, HandleCloser>;

// The UTF-8 text as UTF-16; empty when it is empty or not valid UTF-8.
std::wstring WideText(std::string_view utf8);

// The UTF-16 text as UTF-8.
std::string Utf8Text(std::wstring_view wide);

// A local path for the wide file functions. Forward slashes become backslashes; a long absolute
// path gets the "\\?\" prefix, so folders deep in a synced tree stay reachable past MAX_PATH.
std::wstring WidePath(std::string_view path);

// The system's wording of the GetLastError code `err`, without the closing full stop and line
// break ("The system cannot find the file specified"); every platform file words codes so.
std::string Win32Message(DWORD err);

// The Status for a failed operation `op` on `path` with the code `err` from GetLastError, worded
// "op path: reason" with the system's message. A missing file or folder is kNotExist, anything
// else kOsError; the details hold the code as an int.
Status Win32Status(std::string_view op, std::string_view path, DWORD err);

}  // namespace brinmoor::platform
