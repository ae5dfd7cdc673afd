// Whether a Windows test program runs under Wine rather than on Windows: Wine leaves out a few
// things Windows does, and the cases that rest on them say so and skip there.
#pragma once

namespace brinmoor::testing {

// True in a Windows program that Wine runs; false on Windows and on Linux.
bool UnderWine();

// Why a case that rests on how Windows ends a removed folder's watch cannot run under Wine.
inline constexpr const char* kWineKeepsRemovedFolders =
    "Wine keeps a folder removed while a handle is open on it until the handle closes and "
    "completes no change read for it; Windows ends that read with ERROR_ACCESS_DENIED";

}  // namespace brinmoor::testing
