// What a fuzz target checks beyond the sanitizers: a promise of the code under test that an input
// breaks ends the run with the promise and the values involved, so libFuzzer keeps the input as a
// crash and prints it.
//
// Only for the fuzz targets (tests/fuzz/); one input at a time.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace brinmoor::fuzz {

[[noreturn]] inline void Broken(const char* file, int line, const char* promise,
                                std::string_view detail) {
  std::fprintf(stderr, "%s:%d: broken promise: %s\n  %.*s\n", file, line, promise,
               static_cast<int>(detail.size()), detail.data());
  std::abort();
}

}  // namespace brinmoor::fuzz

// FUZZ_REQUIRE(condition, detail): `detail` (a std::string or text) is only evaluated on failure.
#define FUZZ_REQUIRE(condition, detail)                                                   \
  do {                                                                                    \
    if (!(condition)) ::brinmoor::fuzz::Broken(__FILE__, __LINE__, #condition, (detail)); \
  } while (false)
