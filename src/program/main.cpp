// The program's entry: reads the command line and the settings file, finds the data directory
// and hands over to the service, which runs until a signal, the tray's Exit or a fatal error
// ends it through halt.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "app/profile_store.h"
#include "app/restarts.h"
#include "base/number_text.h"
#include "base/text.h"
#include "brinmoorclient/curl_global.h"
#include "config/location.h"
#include "config/settings_file.h"
#include "platform/file_path.h"
#include "platform/free_memory.h"
#include "platform/private_files.h"
#include "platform/settings_locations.h"
#include "platform/signals.h"
#include "program/flags.h"
#include "program/halt.h"
#include "program/service.h"
#include "syncer/profile.h"
#include "util/periods.h"

namespace brinmoor::program {
namespace {

constexpr std::string_view kSettingsName = "brinmoor-sync/settings.json";

// What start-up hands to the service.
struct StartValues {
  std::string port;
  std::string dataDir;
  util::Duration remotePolling{};
  std::chrono::seconds httpTimeout{};
  bool skipTray = false;
};

// A whole number of milliseconds from an internal variable, when it holds one.
std::optional<std::int64_t> millisFromEnvironment(std::string_view name) {
  std::optional<std::int64_t> value = base::ParseInt(platform::EnvironmentValue(name));
  if (value && *value < 0) return std::nullopt;
  return value;
}

constexpr std::int64_t kOneDaySeconds = std::int64_t{24} * 60 * 60;

// A setting read within its range; a value outside it, or of another kind, ends the start with
// a message that names the key and the file, and the file is left as it is.
std::int64_t settingInRange(config::Cfg& cfg, std::string_view name, std::int64_t defaultValue,
                            std::int64_t lowest, std::int64_t highest) {
  Result<std::int64_t> value = cfg.IntInRange(name, defaultValue, lowest, highest);
  if (!value) halt(value.status().text());
  return *value;
}

// The data folder and what it holds are this user's alone; any that other users could read
// (made so by hand, or by an earlier version) is narrowed and said so once, at this start.
void keepDataPrivate(const std::string& dataDir, const std::string& settingsFile) {
  for (const std::string& path :
       {dataDir, settingsFile, platform::JoinPath({dataDir, "sync.ds"}),
        platform::JoinPath({dataDir, "sync.ds-lock"}), platform::JoinPath({dataDir, "sync.key"})}) {
    Result<bool> narrowed = platform::KeepPrivate(path);
    if (!narrowed) halt(narrowed.status().text());
    if (*narrowed) {
      std::cout << "Brinmoor-Sync made " << path
                << " private to its user: other users could read it.\n";
    }
  }
  std::cout.flush();
}

// The waiting periods tests shorten through internal variables.
void applyTestPeriods() {
  util::Periods periods = util::CurrentPeriods();
  if (auto ms = millisFromEnvironment("BRINMOOR_SETTLE_MS")) {
    periods.settle = std::chrono::milliseconds(*ms);
  }
  if (auto ms = millisFromEnvironment("BRINMOOR_RETRY_MS")) {
    periods.retry = std::chrono::milliseconds(*ms);
  }
  if (auto ms = millisFromEnvironment("BRINMOOR_RESTART_MS")) {
    periods.firstRestart = std::chrono::milliseconds(*ms);
  }
  if (auto ms = millisFromEnvironment("BRINMOOR_POLL_MS")) {
    periods.poll = std::chrono::milliseconds(*ms);
  }
  if (auto ms = millisFromEnvironment("BRINMOOR_CONNECT_MS")) {
    periods.connect = std::chrono::milliseconds(*ms);
  }
  if (auto ms = millisFromEnvironment("BRINMOOR_STALL_MS")) {
    periods.stall = std::chrono::milliseconds(*ms);
  }
  if (auto ms = millisFromEnvironment("BRINMOOR_ANSWER_MS")) {
    periods.answer = std::chrono::milliseconds(*ms);
  }
  util::SetPeriods(periods);
}

int run(int argc, char** argv) {
  platform::BoundHeaps();
  platform::BlockTerminationSignals();
  platform::WatchTerminationSignals([] { halt("Brinmoor-Sync shutting down"); });

  std::string programPath = argc > 0 ? argv[0] : "brinmoor-sync";
  Result<CommandLine> flags = ParseFlags(std::vector<std::string>(argv + (argc > 0), argv + argc));
  if (!flags) {
    std::string usage = UsageText(programPath);
    std::fwrite(usage.data(), 1, usage.size(), stderr);
    return 2;
  }
  applyTestPeriods();

  std::vector<std::string> settingPaths = config::StandardFileLocations(kSettingsName, programPath);
  std::cout << "Brinmoor-Sync will use settings files in the following locations (in order of "
               "priority):\n";
  for (const std::string& path : settingPaths) std::cout << "\t " << path << "\n";
  std::cout.flush();

  // A folder name with a control byte comes from a damaged environment variable; nothing is
  // made or read under it.
  for (const std::string& path : settingPaths) {
    if (base::HasControlByte(path)) {
      halt("The settings location " + base::EscapeControlBytes(path) +
           " holds a control character");
    }
  }
  Result<config::Cfg> cfg = config::LoadOrCreate(settingPaths);
  if (!cfg) halt(cfg.status().text());

  StartValues values;
  values.port = std::to_string(settingInRange(*cfg, "port", flags->flagPort, 1, 65535));
  values.remotePolling =
      std::chrono::seconds(settingInRange(*cfg, "remotePollingSeconds", 30, 1, kOneDaySeconds));
  if (std::optional<util::Duration> poll = util::CurrentPeriods().poll) {
    values.remotePolling = *poll;
  }
  values.httpTimeout =
      std::chrono::seconds(settingInRange(*cfg, "httpTimeoutSeconds", 0, 0, kOneDaySeconds));
  values.skipTray = flags->flagSkipTray;
  app::SetHttpTimeout(values.httpTimeout);
  app::SetTransfersPerProfile(
      static_cast<int>(settingInRange(*cfg, "transfersPerProfile", syncer::kDefaultTransfers,
                                      syncer::kMinTransfers, syncer::kMaxTransfers)));
  std::string settingsFile = platform::AbsolutePath(cfg->FileName());
  values.dataDir = platform::DirName(settingsFile);
  std::cout << "Brinmoor-Sync is currently using the file " << settingsFile << " for settings."
            << std::endl;
  keepDataPrivate(values.dataDir, settingsFile);

  // Every server request of the run goes through libcurl, set up once here.
  brinmoorclient::CurlGlobal curl;
  RunService(ServiceSettings{values.port, values.dataDir, values.remotePolling, values.skipTray});
  return 0;
}

}  // namespace
}  // namespace brinmoor::program

int main(int argc, char** argv) {
  return brinmoor::program::run(argc, argv);
}
