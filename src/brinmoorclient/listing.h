// Package-internal: a folder listing read as it streams in. The answer is decoded event by
// event into the entries it lists, so neither the answer's text nor a tree of it is ever held:
// a listing costs the records it yields and one piece of the answer. The records' texts and the
// records themselves are counted, and a listing beyond kMaxListingBytes is refused at that
// point, well before a hostile server can fill memory.
//
// Functions of values; safe from any thread.
#pragma once

#include <cstddef>
#include <istream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "brinmoorclient/client.h"
#include "brinmoorclient/file.h"
#include "brinmoorclient/jsend.h"
#include "base/status.h"

namespace brinmoor::brinmoorclient {

// What the decoded entries of one listing may take. About 120,000 entries of usual names.
inline constexpr std::size_t kMaxListingBytes = std::size_t{48} * 1024 * 1024;
// The longest listing answer read at all.
inline constexpr std::size_t kMaxListingAnswer = std::size_t{256} * 1024 * 1024;

// One listing answer as decoded: the envelope's status and message, and the entries.
struct ListingAnswer {
  jsend envelope;  // status and message only; data and failures are not kept
  bool hasData = false;
  std::vector<Property> entries;  // each with `client`
  // Why the data member does not fit a list of records; counts only when the envelope says
  // "success".
  Status dataError;
};

// Decodes a listing answer from `in`. Fails with kDecodeError when the text is not JSON or
// not an envelope (its status or message not text, its failures not a list), and when the
// entries take more than kMaxListingBytes.
Result<ListingAnswer> decodeListing(std::istream& in, const std::shared_ptr<const Client>& client);

// Lists the folder at the properties path `path` (ending in "/"): the entries in the server's
// order, or the error of the transport, of the answer's limits, of the envelope or of the data.
Result<std::vector<Property>> requestListing(const Client& client, std::string_view path);

}  // namespace brinmoor::brinmoorclient
