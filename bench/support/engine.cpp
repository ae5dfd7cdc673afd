/*
 * Builds a sync engine in one call: it opens the store, makes a client for the server, starts both
 * monitors with the app's change handlers and then the retry task, and returns a profile that is
 * not yet started. A step that fails returns its status at once, so the later ones do not run.
 */
#include "support/engine.h"

#include <chrono>

#include "app/change_routing.h"
#include "app/retry.h"
#include "brinmoorclient/client.h"
#include "brinmoorclient/http_client.h"
#include "datastore/store.h"
#include "local/local_entry.h"
#include "local/local_monitor.h"
#include "remote/remote_entry.h"
#include "remote/remote_poller.h"

namespace brinmoor::bench {

Result<std::shared_ptr<syncer::Profile>> PrepareEngine(
    const std::string& url, const std::string& user, const std::string& password,
    const std::string& storeFile, const std::string& localDir, const std::string& remoteName) {
  if (Status opened = datastore::Open(storeFile); !opened) return opened;
  auto client = brinmoorclient::NewFromClient(std::make_shared<brinmoorclient::HttpClient>(), url,
                                              user, password);
  if (!client) return client.status();
  if (Status s = local::StartWatcher(app::localChanges); !s) return s;
  if (Status s = remote::StartWatcher(app::remoteChanges, std::chrono::seconds(30)); !s) return s;
  app::retryPoll();

  auto profile = std::make_shared<syncer::Profile>();
  profile->Name = "bench";
  profile->Local = local::File::New(localDir);
  // app::localChanges casts this root back to remote::File and takes its client for the entries it
  // builds.
  auto remoteRoot = remote::File::New(*client, "/v1/file/" + remoteName);
  if (!remoteRoot) return remoteRoot.status();
  profile->Remote = *remoteRoot;
  return profile;
}

}  // namespace brinmoor::bench
