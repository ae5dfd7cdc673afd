// Package-internal: a server's answer body taken as it arrives, for decoders that read it a
// piece at a time, and the limits that keep a hostile server from making the client hold more
// than a decoder needs: the answer's length, its nesting and the length of any one value.
//
// Used by one thread at a time, the one that drives the transfer.
#pragma once

#include <cstddef>
#include <streambuf>
#include <string>

#include "brinmoorclient/transfer.h"
#include "base/status.h"

namespace brinmoor::brinmoorclient {

// Deeper than any answer of the server goes (a listing's permissions are four levels down).
inline constexpr std::size_t kMaxAnswerDepth = 64;
// Longer than any name, path or time text of a real answer.
inline constexpr std::size_t kMaxAnswerValue = std::size_t{64} * 1024;

// Watches the bytes of a JSON text go by without decoding them, and refuses the text once it
// breaks a limit: more than `maxBytes` in all, arrays and objects nested deeper than
// kMaxAnswerDepth, or a string, number or word longer than kMaxAnswerValue. It follows strings
// and their escapes, so a bracket inside a name is not counted.
class AnswerGuard {
 public:
  explicit AnswerGuard(std::size_t maxBytes) : maxBytes_(maxBytes) {}

  // False once the bytes seen so far break a limit; reason() then names it.
  bool Feed(const char* data, std::size_t n);
  bool failed() const { return !reason_.empty(); }
  // "it is longer than 1 MiB", "it is nested deeper than 64 levels", "it holds a value longer
  // than 64 KiB"; empty while no limit is broken.
  const std::string& reason() const { return reason_; }

 private:
  std::size_t maxBytes_;
  std::size_t seen_ = 0;
  std::size_t depth_ = 0;
  std::size_t run_ = 0;  // bytes of the value under way
  bool inString_ = false;
  bool escaped_ = false;
  std::string reason_;
};

// The answer body of a started Transfer as a stream buffer: each read that finds it empty
// drives the transfer for the next piece, so at most one piece (kept under 1 MiB) is held. The
// bytes pass through `guard` first; the stream ends early when it refuses them.
class AnswerStream : public std::streambuf {
 public:
  AnswerStream(Transfer& transfer, AnswerGuard& guard);

 protected:
  int_type underflow() override;

 private:
  Transfer& transfer_;
  AnswerGuard& guard_;
  std::string piece_;
};

// "<size> MiB" or "<size> KiB" for a limit in the texts above.
std::string LimitText(std::size_t bytes);

}  // namespace brinmoor::brinmoorclient
