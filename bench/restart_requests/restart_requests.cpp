// restart_requests: one start of a profile, for bench/restart-requests. It runs the engine as the
// service does (store, local monitor, remote poller, change handlers, retry task, with the
// program's own periods) over the store in STORE_DIR, which is kept between runs, and starts one
// profile between LOCAL_DIR and the server folder /v1/file/REMOTE_NAME.
//
//   restart_requests URL USER PASSWORD_FILE STORE_DIR LOCAL_DIR REMOTE_NAME FILES [--until-stopped]
//
// The start counts as done once LOCAL_DIR holds FILES files and the profile has had nothing to do
// (no reconciliation under way, no retry waiting) for five seconds on end. Prints "seconds=S"
// (from the profile's start to the beginning of that quiet time), or an error on standard error
// with exit status 1. With --until-stopped it prints "started" once the profile has started and
// runs on until it is ended by a signal: the caller judges from the server's side when the start
// is over, since the engine is idle between the requests of a start as well.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include "app/retry.h"
#include "brinmoorclient/curl_global.h"
#include "support/engine.h"
#include "syncer/profile.h"

namespace {

using namespace brinmoor;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr auto kQuiet = std::chrono::seconds(5);
constexpr auto kLimit = std::chrono::minutes(8);

int failWith(const std::string& text) {
  std::cerr << "restart_requests: " << text << "\n";
  return 1;
}

// The files that have fully arrived: the program's unfinished files carry names of their own
// beginning with a dot, which the count leaves out.
std::uintmax_t arrived(const fs::path& root) {
  std::uintmax_t files = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_regular_file(ec) && !it->path().filename().string().starts_with(".")) ++files;
  }
  return files;
}

}  // namespace

int main(int argc, char** argv) {
  const bool untilStopped = argc == 9 && std::string(argv[8]) == "--until-stopped";
  if (argc != 8 && !untilStopped) {
    std::cerr << "usage: restart_requests URL USER PASSWORD_FILE STORE_DIR LOCAL_DIR REMOTE_NAME "
                 "FILES [--until-stopped]\n";
    return 2;
  }
  const std::string url = argv[1], user = argv[2], localDir = argv[5], remoteName = argv[6];
  const fs::path storeDir = argv[4];
  const std::uintmax_t wantFiles = std::stoull(argv[7]);
  std::string password;
  std::ifstream(argv[3]) >> password;

  brinmoorclient::CurlGlobal curl;
  Result<std::shared_ptr<syncer::Profile>> prepared = bench::PrepareEngine(
      url, user, password, (storeDir / "sync.ds").string(), localDir, remoteName);
  if (!prepared) return failWith(prepared.status().text());
  std::shared_ptr<syncer::Profile> profile = *prepared;

  const auto start = Clock::now();
  if (Status s = profile->Start(); !s) return failWith(s.text());
  if (untilStopped) {
    std::cout << "started" << std::endl;
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  }
  auto quietSince = Clock::now();
  for (;;) {
    const auto now = Clock::now();
    if (syncer::ProfileSyncCount(profile->ID()) > 0 || app::retryQueue().Pending() > 0 ||
        arrived(localDir) != wantFiles) {
      quietSince = now;
    } else if (now - quietSince >= kQuiet) {
      break;
    }
    if (now - start > kLimit) {
      return failWith("the profile never came to rest: " + std::to_string(arrived(localDir)) +
                      " files");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const std::chrono::duration<double> took = quietSince - start;
  std::cout << "seconds=" << took.count() << std::endl;
  // The engine's threads run on; the process ends without stopping them one by one, as the
  // program itself does, and without destructors that would pull the store from under them.
  // The store's last transaction has committed, so the next run finds what this one stored.
  std::_Exit(0);
}
