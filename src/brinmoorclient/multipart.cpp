#include "brinmoorclient/multipart.h"

#include <cstdint>
#include <random>

namespace brinmoor::brinmoorclient {

MultipartWriter::MultipartWriter() {
  static constexpr char kHex[] = "0123456789abcdef";
  // Seeded once per thread: asking the system for randomness for every upload costs more than
  // sending a small file.
  thread_local std::mt19937_64 random{std::random_device{}()};
  boundary_.reserve(60);
  std::uint64_t bits = 0;
  for (int i = 0; i < 60; ++i) {
    if (i % 16 == 0) bits = random();
    boundary_ += kHex[bits & 15];
    bits >>= 4;
  }
}

std::string MultipartWriter::ContentType() const {
  return "multipart/form-data; boundary=" + boundary_;
}

std::string MultipartWriter::FilePart(std::string_view field, std::string_view fileName) const {
  return "--" + boundary_ + "\r\nContent-Disposition: form-data; name=\"" + quoteEscape(field) +
         "\"; filename=\"" + quoteEscape(fileName) +
         "\"\r\nContent-Type: application/octet-stream\r\n\r\n";
}

std::string MultipartWriter::Close() const {
  return "\r\n--" + boundary_ + "--\r\n";
}

std::string quoteEscape(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    switch (c) {
      case '\\':
      case '"':
        out += '\\';
        out += c;
        break;
      case '\r':
        out += "%0D";
        break;
      case '\n':
        out += "%0A";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::int64_t multipartOverhead() {
  static const std::int64_t overhead = [] {
    MultipartWriter w;
    std::string body = w.FilePart("0", "0") + "0" + w.Close();
    // The 3 bytes taken off are the sample's own field name, file name and content, one character
    // each.
    return static_cast<std::int64_t>(body.size()) - 3;
  }();
  return overhead;
}

}  // namespace brinmoor::brinmoorclient
