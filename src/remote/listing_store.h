// The stored listings: for every watched server folder, the entries it held at the last pass,
// kept in the store's bucket "remote" under the folder's identifier as a JSON array in the
// server's order, each entry an object with the members "name", "fullUrl", "path" and
// "modified" (RFC 3339; whole seconds, as the entries keep their times).
//
// Threading: any thread; each call is one transaction of the process-wide store, which must be
// open. The fingerprints of the listings stored last have a lock of their own, held across a
// write so they always match what was written last.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/status.h"
#include "remote/remote_entry.h"

namespace brinmoor::remote {

// True when the folder's stored listing is known to hold `entries` as they are, in their order:
// the listing this process last stored for the folder, in the store open now, was made of them.
// False says nothing either way.
bool storedAsIs(const File& folder, const std::vector<std::shared_ptr<File>>& entries);

// The folder's stored listing, its entries made with the folder's Client; an empty list when
// none is stored. Other failures of the store and entries that do not decode are errors.
Result<std::vector<std::shared_ptr<File>>> readListing(const File& folder);

// Replaces the folder's stored listing with `entries`; one stored already as it is is not written
// again.
Status writeListing(const File& folder, const std::vector<std::shared_ptr<File>>& entries);

// Deletes the stored listing of the folder `id`; a missing one is not a failure.
Status removeFromRemoteDS(const std::string& id);

}  // namespace brinmoor::remote
