/*
 * Makes and recognises names of one shape: prefix, 16 lowercase hex digits, suffix, 31 characters
 * in all. Changing a constant leaves files named the old way unrecognised.
 */
#include "local/temp_names.h"

#include <cstdint>
#include <random>

namespace brinmoor::local {
namespace {

constexpr std::string_view kPrefix = ".~brinmoor-";
constexpr std::string_view kSuffix = ".tmp";
constexpr std::size_t kHexDigits = 16;
constexpr char kHex[] = "0123456789abcdef";

}  // namespace

std::string NewTemporaryName() {
  // Each thread has its own generator, so no lock is needed.
  thread_local std::mt19937_64 random{std::random_device{}()};
  std::uint64_t bits = random();
  std::string name(kPrefix);
  for (std::size_t i = 0; i < kHexDigits; ++i) {
    // Lowest four bits first: bits ending in 0x2f start the digits with f2.
    name += kHex[bits & 0xf];
    bits >>= 4;
  }
  name += kSuffix;
  return name;
}

bool IsTemporaryName(std::string_view name) {
  if (name.size() != kPrefix.size() + kHexDigits + kSuffix.size()) return false;
  if (!name.starts_with(kPrefix) || !name.ends_with(kSuffix)) return false;
  std::string_view digits = name.substr(kPrefix.size(), kHexDigits);
  for (char c : digits) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace brinmoor::local
