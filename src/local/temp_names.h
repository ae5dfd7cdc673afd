// The names of the program's own temporary files: a Write builds the new content under such a
// name beside its target and renames it over the target when complete. A temporary file left
// behind by a crash must never be taken for a user's file, so listings and the change monitor
// leave these names out.
//
// Threading: both functions may be called from any thread.
#pragma once

#include <string>
#include <string_view>

namespace brinmoor::local {

// A fresh temporary name (a file name, not a path), unlikely to have been used before.
std::string NewTemporaryName();

// Whether `name` (the last element of a path) is one of the program's temporary names.
bool IsTemporaryName(std::string_view name);

}  // namespace brinmoor::local
