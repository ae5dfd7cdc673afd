// Writes 10,000 new files (100 in each of 100 watched folders) in one burst and measures how long
// the local change monitor takes until every file has reached the change handler, with the
// default settling period. Samples the process's thread count while it runs and reads its peak
// memory at the end.
//
// Usage: bench_local_burst FOLDER   (the watched tree and the store file are made in FOLDER)
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_set>

#include "datastore/store.h"
#include "local/local_entry.h"
#include "local/local_monitor.h"
#include "log/activity_log.h"
#include "syncer/profile.h"

namespace {

using namespace brinmoor;
using Clock = std::chrono::steady_clock;

constexpr int kFolders = 100;
constexpr int kFilesPerFolder = 100;
constexpr int kFiles = kFolders * kFilesPerFolder;

int fail(const std::string& text) {
  std::fprintf(stderr, "bench_local_burst: %s\n", text.c_str());
  return 1;
}

// A number from /proc/self/status, such as "Threads:" or "VmHWM:" (in kB).
long statusValue(const std::string& key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(key.size()));
  }
  return -1;
}

struct Handled {
  std::mutex mu;
  std::condition_variable all;
  std::unordered_set<std::string> files;  // Guarded by mu.
  Clock::time_point last;                 // Guarded by mu.
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: bench_local_burst FOLDER\n");
    return 2;
  }
  std::filesystem::path work = argv[1];
  if (Status s = datastore::Open((work / "sync.ds").string()); !s.ok()) return fail(s.text());

  Handled handled;
  Status started = local::StartWatcher([&](const auto&, const std::shared_ptr<syncer::Syncer>& s) {
    if (s->IsDir()) return;
    std::lock_guard lock(handled.mu);
    if (handled.files.insert(s->ID()).second && handled.files.size() == kFiles) {
      handled.last = Clock::now();
      handled.all.notify_all();
    }
  });
  if (!started.ok()) return fail(started.text());

  std::filesystem::path root = work / "tree";
  std::filesystem::create_directories(root);
  auto profile = std::make_shared<syncer::Profile>();
  profile->Name = "bench";
  profile->Local = local::File::New(root.string());
  profile->Remote = local::File::New("/remote/bench");
  std::vector<std::string> folders;
  for (int f = 0; f < kFolders; ++f) {
    folders.push_back((root / ("folder" + std::to_string(f))).string());
    std::filesystem::create_directory(folders.back());
    if (Status s = local::File::New(folders.back())->StartMonitor(profile); !s.ok()) {
      return fail(s.text());
    }
  }

  std::atomic<bool> sampling{true};
  std::atomic<long> maxThreads{statusValue("Threads:")};
  std::thread sampler([&] {
    while (sampling.load()) {
      long threads = statusValue("Threads:");
      if (threads > maxThreads.load()) maxThreads.store(threads);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });

  const std::string content(100, 'x');
  Clock::time_point start = Clock::now();
  for (const std::string& folder : folders) {
    for (int i = 0; i < kFilesPerFolder; ++i) {
      std::string path = folder + "/file" + std::to_string(i) + ".txt";
      int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (fd < 0 || ::write(fd, content.data(), content.size()) < 0) return fail("write " + path);
      ::close(fd);
    }
  }
  Clock::time_point written = Clock::now();

  bool complete;
  Clock::time_point last;
  {
    std::unique_lock lock(handled.mu);
    complete = handled.all.wait_for(lock, std::chrono::minutes(5),
                                    [&] { return handled.files.size() == kFiles; });
    last = handled.last;
  }
  sampling.store(false);
  sampler.join();
  if (!complete) return fail("not every file reached the handler within five minutes");

  int overflows = 0;
  for (int page = 0;; ++page) {
    Result<std::vector<log::Entry>> entries = log::Get("local", page);
    if (!entries.ok() || entries->empty()) break;
    for (const log::Entry& e : *entries) overflows += e.Log.find("overflow") != std::string::npos;
  }

  auto seconds = [](Clock::duration d) { return std::chrono::duration<double>(d).count(); };
  std::printf("burst_write_s=%.3f\n", seconds(written - start));
  std::printf("notifier_overflows=%d\n", overflows);
  std::printf("files=%d burst_to_all_handled_s=%.3f max_threads=%ld peak_rss_mib=%.1f\n", kFiles,
              seconds(last - start), maxThreads.load(), statusValue("VmHWM:") / 1024.0);
  std::fflush(stdout);
  // The monitor's event task and jobs belong to the process; end without waiting for them.
  std::_Exit(0);
}
