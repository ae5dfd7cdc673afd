// Package-internal: the streamed multipart upload shared by UploadFromReader and Update. The
// body is pulled from the reader on the calling thread as libcurl sends it; the reader is used
// by this call alone while it runs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/reader.h"
#include "base/status.h"
#include "brinmoorclient/client.h"
#include "brinmoorclient/file.h"

namespace brinmoor::brinmoorclient {

// Sends the first `size` bytes of `r` as the file part of a multipart body, with `method`, to
// the folder that holds `file` (its URL without the last element). The body has an exact
// Content-Length and streams from `r` as libcurl asks for it; content of up to 1 MiB is kept
// while it goes, so that the body can be sent again when the server closed a reused connection
// just as it went out, and a larger one goes over a new connection. `modTime`, unless zero,
// goes in the Bm-Modified header. The answer body, when `answer` is given, is kept there up to
// kUploadAnswerLimit bytes (a longer one is dropped whole); otherwise it is not read.
inline constexpr std::size_t kUploadAnswerLimit = std::size_t{64} * 1024;
Status upload(const Client& client, std::string_view method, const Property& file, base::Reader& r,
              std::int64_t size, ZonedTime modTime, std::string* answer = nullptr);

}  // namespace brinmoor::brinmoorclient
