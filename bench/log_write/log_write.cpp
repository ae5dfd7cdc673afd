// Writes 1,000 activity-log entries into a log that already holds 10,000, so that every entry
// is stored and then pushes the oldest one out, and prints the rate.
//
// Usage: bench_log_write FOLDER   (the store file is made in FOLDER)
//
// Entries written in the same second with the same type word replace each other, so each entry
// here has a type word of its own ("bench0000" to "bench0999"): every write adds a key.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "base/time_text.h"
#include "datastore/store.h"
#include "log/activity_log.h"

namespace {

using namespace brinmoor;
using Clock = std::chrono::steady_clock;

constexpr int kWrites = 1000;

int fail(const Status& s) {
  std::fprintf(stderr, "bench_log_write: %s\n", s.text().c_str());
  return 1;
}

// A full log written long ago: its keys sort before every entry written now.
Status fillLog(std::size_t count) {
  return datastore::Handle()->Update([count](datastore::WriteTxn& txn) -> Status {
    for (std::size_t i = 0; i < count; ++i) {
      std::string when =
          base::FormatRfc3339(base::Time(std::chrono::seconds(1'400'000'000 + i)), 0);
      std::string value = R"({"when":")" + when +
                          R"(","type":"remote","log":"Error reading the remote folder listing"})";
      if (Status s = txn.Put(datastore::kLog, when + "_remote", value); !s.ok()) return s;
    }
    return {};
  });
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: bench_log_write FOLDER\n");
    return 2;
  }
  std::string file = (std::filesystem::path(argv[1]) / "sync.ds").string();
  if (Status s = datastore::Open(file); !s.ok()) return fail(s);
  if (Status s = fillLog(log::kMaxEntries); !s.ok()) return fail(s);

  char type[16];
  Clock::time_point start = Clock::now();
  for (int i = 0; i < kWrites; ++i) {
    std::snprintf(type, sizeof type, "bench%04d", i);
    log::New("Error uploading /home/user/Documents/report.txt: connection refused", type);
  }
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();

  std::size_t size = 0;
  Status counted = datastore::Handle()->View([&](datastore::ReadTxn& txn) -> Status {
    Result<std::size_t> n = txn.Count(datastore::kLog);
    if (!n.ok()) return n.status();
    size = *n;
    return {};
  });
  if (!counted.ok()) return fail(counted);
  auto fileBytes = std::filesystem::file_size(file);
  if (Status s = datastore::Close(); !s.ok()) return fail(s);

  std::printf("writes=%d seconds=%.3f store_bytes=%ju\n", kWrites, seconds,
              static_cast<std::uintmax_t>(fileBytes));
  std::printf("entries_per_s=%.0f log_size_after=%zu\n", kWrites / seconds, size);
  return 0;
}
