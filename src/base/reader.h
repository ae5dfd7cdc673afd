// A stream of bytes to read once, from the start, and then close: a local file being uploaded,
// a server file being downloaded.
#pragma once

#include <cstddef>

#include "base/status.h"

namespace brinmoor::base {

class Reader {
 public:
  virtual ~Reader() = default;

  // Reads at most `n` bytes into `buffer`; 0 means the end of the stream.
  virtual Result<std::size_t> Read(char* buffer, std::size_t n) = 0;

  // Ends the stream and frees what it holds. Reading after Close is not allowed, except where
  // an implementation says otherwise.
  virtual Status Close() = 0;
};

}  // namespace brinmoor::base
