// initial_sync: one measured first sync of a profile, for bench/initial-sync. It runs the engine
// as the service does (store, local monitor, remote poller, change handlers, retry task, with
// the program's own periods) and starts one profile between LOCAL_DIR and the server folder
// /v1/file/REMOTE_NAME, of which one side holds an existing tree and the other is empty.
//
//   initial_sync URL USER PASSWORD_FILE LOCAL_DIR REMOTE_NAME DEST_DIR FILES BYTES [WORKERS
//                [IDLE_SECONDS]]
//
// WORKERS is how many changes the profile carries out side by side (the program's default when
// left out). With IDLE_SECONDS the engine then runs on, idle, that long, and a second line
// "idle_cpu_percent=P idle_seconds=S peak_rss_kib=K" gives the process's CPU time over that
// while as a share of one core.
// The sync counts as done once DEST_DIR (the empty side's folder on disk) holds FILES files of
// BYTES bytes in all, counted whenever the profile has nothing on hand. Prints "seconds=S
// peak_rss_kib=K" (from the profile's start to that moment; the process's peak resident memory), or
// an error on standard error with exit status 1.
#include <stdlib.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include "brinmoorclient/curl_global.h"
#include "platform/free_memory.h"
#include "support/engine.h"
#include "syncer/activity.h"
#include "syncer/profile.h"

namespace {

using namespace brinmoor;
namespace fs = std::filesystem;

int failWith(const std::string& text) {
  std::cerr << "initial_sync: " << text << "\n";
  return 1;
}

// The files that have fully arrived: the program's and the server's unfinished files carry
// names of their own, which the counts leave out.
void arrived(const fs::path& root, std::uintmax_t& files, std::uintmax_t& bytes) {
  files = 0;
  bytes = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!it->is_regular_file(ec) || name.starts_with(".")) continue;
    ++files;
    bytes += it->file_size(ec);
  }
}

double cpuSeconds(const rusage& usage) {
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

}  // namespace

int main(int argc, char** argv) {
  // As the program does.
  platform::BoundHeaps();
  if (argc < 9 || argc > 11) {
    std::cerr << "usage: initial_sync URL USER PASSWORD_FILE LOCAL_DIR REMOTE_NAME DEST_DIR FILES "
                 "BYTES [WORKERS [IDLE_SECONDS]]\n";
    return 2;
  }
  const std::string url = argv[1], user = argv[2], localDir = argv[4], remoteName = argv[5];
  const fs::path dest = argv[6];
  const std::uintmax_t wantFiles = std::stoull(argv[7]), wantBytes = std::stoull(argv[8]);
  std::string password;
  std::ifstream(argv[3]) >> password;

  std::string storeDir = (fs::temp_directory_path() / "brinmoor-bench-store-XXXXXX").string();
  if (::mkdtemp(storeDir.data()) == nullptr) return failWith("cannot make a store folder");

  brinmoorclient::CurlGlobal curl;
  Result<std::shared_ptr<syncer::Profile>> prepared = bench::PrepareEngine(
      url, user, password, (fs::path(storeDir) / "sync.ds").string(), localDir, remoteName);
  if (!prepared) return failWith(prepared.status().text());
  std::shared_ptr<syncer::Profile> profile = *prepared;
  if (argc >= 10) profile->Transfers = std::stoi(argv[9]);
  const int idleSeconds = argc == 11 ? std::stoi(argv[10]) : 0;

  const auto start = std::chrono::steady_clock::now();
  if (Status s = profile->Start(); !s) return failWith(s.text());
  std::uintmax_t files = 0, bytes = 0;
  // The folder is counted only while the profile has nothing on hand: a walk of thousands of
  // files every few milliseconds would compete with the writes it waits for (for the folders'
  // locks, too), which no peer's timing has to bear.
  for (;;) {
    if (!syncer::Activity::Program().View(profile->ID()).Busy()) {
      arrived(dest, files, bytes);
      if (files == wantFiles && bytes == wantBytes) break;
    }
    if (std::chrono::steady_clock::now() - start > std::chrono::minutes(5)) {
      return failWith("the sync did not finish: " + std::to_string(files) + " files, " +
                      std::to_string(bytes) + " bytes");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;

  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  std::cout << "seconds=" << took.count() << " peak_rss_kib=" << usage.ru_maxrss << std::endl;
  if (idleSeconds > 0) {
    // The last changes' agreements and the reports of the program's own writes settle first.
    std::this_thread::sleep_for(std::chrono::seconds(5));
    ::getrusage(RUSAGE_SELF, &usage);
    const double before = cpuSeconds(usage);
    std::this_thread::sleep_for(std::chrono::seconds(idleSeconds));
    ::getrusage(RUSAGE_SELF, &usage);
    const double percent = (cpuSeconds(usage) - before) * 100.0 / idleSeconds;
    std::cout << "idle_cpu_percent=" << percent << " idle_seconds=" << idleSeconds
              << " peak_rss_kib=" << usage.ru_maxrss << std::endl;
  }
  // The engine's threads run on; the process ends without stopping them one by one, as the
  // program itself does, and without destructors that would pull the store from under them.
  std::error_code ec;
  fs::remove_all(storeDir, ec);
  std::_Exit(0);
}
