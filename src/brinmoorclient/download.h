// Package-internal: the content of a server file as a pull stream. The request is driven by
// the reading thread itself; when the reader falls behind, the transfer pauses, so at most
// one buffer of about a megabyte is held, whatever the file's size.
//
// Used by one thread at a time.
#pragma once

#include <memory>
#include <string>

#include "base/status.h"
#include "brinmoorclient/client.h"
#include "brinmoorclient/transfer.h"

namespace brinmoor::brinmoorclient {

class Download {
 public:
  // Sends "GET" for `url` and waits for the answer's first bytes. A transport failure is
  // returned as it comes; an HTTP code of 400 and above as a BMError, the answer dropped.
  static Result<std::unique_ptr<Download>> Open(std::shared_ptr<const Client> client,
                                                std::string url);

  // The next bytes; 0 at the end. A body cut off gives the HTTP client's error.
  Result<std::size_t> Read(char* buffer, std::size_t n);

 private:
  Download(std::shared_ptr<const Client> client, std::string url);

  Transfer transfer_;
  std::string buffer_;
  std::size_t pos_ = 0;
};

}  // namespace brinmoor::brinmoorclient
