// The two change handlers that join the monitors to the sync engine. A monitor calls its handler
// once for every profile that watches the folder holding the changed entry; the handler builds
// the entry for the same path on the other side and reconciles the pair (Profile::Sync). A pair
// whose reconciliation fails goes on the retry queue (retry.h); an entry that cannot be built
// is written to the activity log and the change is dropped.
//
// Threading: the handlers run on the monitors' tasks, several at once, and block for the whole
// of their Sync call and then while the retry queue is full.
#pragma once

#include <memory>
#include <string>

#include "base/status.h"
#include "syncer/profile.h"
#include "syncer/syncer.h"

namespace brinmoor::app {

// A change of the local entry `s` inside `p`'s local root.
void localChanges(const std::shared_ptr<syncer::Profile>& p,
                  const std::shared_ptr<syncer::Syncer>& s);

// A change of the remote entry `s` inside `p`'s remote root.
void remoteChanges(const std::shared_ptr<syncer::Profile>& p,
                   const std::shared_ptr<syncer::Syncer>& s);

// A pair of entries that a compare of two folders found (the roots at a profile's start, or two
// folders met for the first time): reconciled, and put on the retry queue when that fails.
void reconcilePair(const std::shared_ptr<syncer::Profile>& p,
                   const std::shared_ptr<syncer::Syncer>& local,
                   const std::shared_ptr<syncer::Syncer>& remote);

// The server path that the local entry `s` stands for: the remote root's path joined with
// `s`'s path below the local root, slash-separated and cleaned. Fails when the result would lie
// outside the remote root.
Result<std::string> remotePathFor(const syncer::Profile& p, const syncer::Syncer& s);

// The local path that the remote entry `s` stands for: the local root's path joined with `s`'s
// path below the remote root, with the platform's separators, cleaned. Fails when the result
// would lie outside the local root, so a server listing cannot make the program write elsewhere.
Result<std::string> localPathFor(const syncer::Profile& p, const syncer::Syncer& s);

}  // namespace brinmoor::app
