// A small Windows icon file made in memory, for the hosts' tests: one square 32-bit image of
// one colour, fully opaque.
#pragma once

#include <cstdint>
#include <vector>

namespace brinmoor::trayhost::testing {

inline std::vector<unsigned char> TestIcon(int side, std::uint32_t argb) {
  std::vector<unsigned char> out;
  auto put16 = [&](std::uint32_t v) {
    out.push_back(v & 0xff);
    out.push_back((v >> 8) & 0xff);
  };
  auto put32 = [&](std::uint32_t v) {
    put16(v & 0xffff);
    put16(v >> 16);
  };
  const std::uint32_t pixels = static_cast<std::uint32_t>(side * side);
  const std::uint32_t maskRow = ((static_cast<std::uint32_t>(side) + 31) / 32) * 4;
  const std::uint32_t imageBytes = 40 + pixels * 4 + maskRow * static_cast<std::uint32_t>(side);

  put16(0);  // icon directory: reserved, type 1 (icon), one image
  put16(1);
  put16(1);
  out.push_back(static_cast<unsigned char>(side));  // directory entry
  out.push_back(static_cast<unsigned char>(side));
  out.push_back(0);
  out.push_back(0);
  put16(1);
  put16(32);
  put32(imageBytes);
  put32(22);

  put32(40);  // bitmap header; the height counts the colour and the mask halves
  put32(static_cast<std::uint32_t>(side));
  put32(static_cast<std::uint32_t>(side * 2));
  put16(1);
  put16(32);
  put32(0);
  put32(pixels * 4 + maskRow * static_cast<std::uint32_t>(side));
  put32(0);
  put32(0);
  put32(0);
  put32(0);
  for (std::uint32_t i = 0; i < pixels; ++i) put32(argb);  // BGRA in little-endian order
  out.insert(out.end(), maskRow * static_cast<std::uint32_t>(side), 0);
  return out;
}

}  // namespace brinmoor::trayhost::testing
