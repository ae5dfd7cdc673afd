#include "program/service.h"

#include <thread>
#include <vector>

#include "app/change_routing.h"
#include "app/profile_store.h"
#include "app/restarts.h"
#include "app/retry.h"
#include "app/tray_notices.h"
#include "datastore/store.h"
#include "local/local_monitor.h"
#include "log/activity_log.h"
#include "platform/file_path.h"
#include "program/halt.h"
#include "remote/remote_poller.h"
#include "syncer/base_writer.h"
#include "syncer/notes_journal.h"
#include "trayhost/tray_host.h"
#include "util/timer.h"
#include "web/api_token.h"
#include "web/assets.h"
#include "web/web_server.h"

namespace brinmoor::program {
namespace {

constexpr const char* kTitle = "Brinmoor-Sync";
constexpr const char* kShuttingDown = "Brinmoor-Sync shutting down";

std::string apiTokenFile(const std::string& dataDir) {
  return platform::JoinPath({dataDir, std::string(web::kApiTokenFile)});
}

// The secret that lets the user into the web interface, made on the first start.
std::string apiToken(const std::string& tokenFile) {
  Result<std::string> secret = web::LoadOrCreateApiToken(tokenFile);
  if (!secret) halt(secret.status().text());
  return *secret;
}

// Once a second the icon's status line follows the profiles' state, and a new problem or
// conflict is announced (tray_notices.h). The timer runs a short job: a read of the stored
// records and the registries.
void watchForTray(const std::shared_ptr<app::TrayNotices>& notices) {
  util::Timers::Shared().After(std::chrono::seconds(1), [notices] {
    if (Result<std::vector<app::profileStore>> records = app::allProfiles(); records) {
      app::TrayUpdate update =
          notices->Next(app::Overall(*records), std::chrono::steady_clock::now());
      trayhost::SetStatus(update.status);
      if (update.notice) trayhost::Notify(update.notice->summary, update.notice->body);
    }
    watchForTray(notices);
  });
}

}  // namespace

void startServer(const std::string& port, const std::string& dataDir,
                 util::Duration remotePolling) {
  if (Status s = datastore::Open(platform::JoinPath({dataDir, "sync.ds"})); !s.ok()) {
    halt(s.text());
  }
  // Before any profile starts: the notes of changes that were under way when the program last
  // ended go to the store first.
  Result<std::unique_ptr<syncer::NotesJournal>> journal = syncer::NotesJournal::Open(
      platform::JoinPath({dataDir, "sync.ds-notes"}), *datastore::Handle());
  if (!journal) halt(journal.status().text());
  syncer::BaseWriter::Shared().UseJournal(std::move(*journal));
  SetClosingStep(ClosingStep::kStore, [] {
    log::BeginShutdown();
    (void)datastore::Close();
  });
  // The key that protects stored passwords and tokens lives beside the store, never in it.
  if (Status s = app::OpenSecrets(platform::JoinPath({dataDir, "sync.key"})); !s.ok())
    halt(s.text());

  const std::string tokenFile = apiTokenFile(dataDir);
  web::WebServer server(port, apiToken(tokenFile), tokenFile);

  if (Status s = local::StartWatcher(app::localChanges); !s.ok()) {
    halt("Error starting up local file monitor: " + s.text());
  }
  SetClosingStep(ClosingStep::kLocalMonitor, [] { (void)local::StopWatcher(); });
  if (Status s = remote::StartWatcher(app::remoteChanges, remotePolling); !s.ok()) {
    halt("Error starting up remote file monitor: " + s.text());
  }
  SetClosingStep(ClosingStep::kRemotePoller, [] { remote::StopWatcher(); });

  Result<std::vector<app::profileStore>> records = app::allProfiles();
  if (!records) halt(records.status().text());

  SetClosingStep(ClosingStep::kRetryQueue, [] { app::CloseRetryQueue(); });
  app::retryPoll();

  // The page answers before any profile asks its server: the stored profiles start side by side
  // on the restarts' threads once the port takes connections, and one that cannot start is
  // logged and started again later.
  const std::vector<app::profileStore>& stored = *records;
  Status served =
      server.ListenAndServe([&stored] { app::Restarts::Program().StartStored(stored); });
  if (!served.ok()) halt(served.text());
}

void RunService(const ServiceSettings& settings) {
  if (settings.skipTray) {
    startServer(settings.port, settings.dataDir, settings.remotePolling);
    return;
  }
  Result<std::vector<unsigned char>> icon = trayhost::getIconData(web::Asset);
  if (!icon) halt(icon.status().text());
  // The icon can show before the server listens: the service starts beside the loop.
  std::thread service([settings] {
    // "Open" signs the browser in; the copied link never carries the secret.
    const std::string link = "http://localhost:" + settings.port;
    trayhost::SetURL(link, link + "/?token=" + apiToken(apiTokenFile(settings.dataDir)));
    startServer(settings.port, settings.dataDir, settings.remotePolling);
  });
  service.detach();
  watchForTray(std::make_shared<app::TrayNotices>());
  Status loop = trayhost::EnterLoop(kTitle, *icon);
  // Without an icon the user learns why, and how to run without it, before the usual line.
  halt(loop.ok() ? std::string(kShuttingDown) : loop.text() + "\n" + kShuttingDown);
}

}  // namespace brinmoor::program
