// Package-internal: the multipart/form-data writer of uploads. A body holds one file part: the
// opening boundary, the part's headers, the content and the closing boundary. The writer makes
// the texts around the content, so the content itself can stream from its source.
//
// Each writer has its own random boundary of 60 characters; all boundaries have that length,
// which is what makes multipartOverhead() hold for every upload.
//
// A writer is a value used by one upload; multipartOverhead() is measured once, on first use,
// and is safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace brinmoor::brinmoorclient {

class MultipartWriter {
 public:
  MultipartWriter();

  const std::string& Boundary() const { return boundary_; }

  // "multipart/form-data; boundary=" followed by the boundary.
  std::string ContentType() const;

  // The opening boundary and the headers of a file part, up to the first content byte:
  // Content-Disposition form-data with `field` and `fileName`, and Content-Type
  // application/octet-stream.
  std::string FilePart(std::string_view field, std::string_view fileName) const;

  // The closing boundary after the last content byte.
  std::string Close() const;

 private:
  std::string boundary_;
};

// A parameter value as the part header quotes it: backslash and double quote escaped with a
// backslash, carriage return and line feed as %0D and %0A, so a name cannot end the header.
std::string quoteEscape(std::string_view value);

// The bytes a body with one file part adds to its field name, file name (as quoteEscape gives
// it) and content; measured once from the writer itself.
std::int64_t multipartOverhead();

}  // namespace brinmoor::brinmoorclient
