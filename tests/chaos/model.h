// What the fault run expects: every file and folder the two owners made, with its owner, its
// last version (content hash and size) or its deletion, and the timeline of everything that
// happened in the run (owners' operations, faults, kills), for the diagnostics of a failed
// check. Contents carry a first line naming owner, path and version, so a file found on either
// side tells which version it holds.
//
// Used from the driver's thread only; no lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace brinmoor::chaos {

enum class Owner { kLocal, kRemote, kShared };

// "local owner", "remote owner", "shared".
const char* OwnerName(Owner owner);

struct FileModel {
  Owner owner = Owner::kLocal;
  int version = 0;  // the last version written
  bool present = true;
  std::uint64_t hash = 0;  // of the last version's content
  std::size_t size = 0;
  double changedAt = 0;  // seconds since the run's start (virtual clock) of the last change
  // Set once the owner found its file changed by the program (see Timeline::Anomaly): the
  // owner leaves it alone from then on, so the final check sees the program's doing.
  bool frozen = false;
};

struct FolderModel {
  Owner owner = Owner::kShared;
  bool present = true;
  double changedAt = 0;
};

struct Model {
  std::map<std::string, FileModel> files;      // by path below the roots, "/"-separated
  std::map<std::string, FolderModel> folders;  // the same
  int filesMade = 0;
};

// One thing that happened, for the diagnostics.
struct Event {
  std::chrono::system_clock::time_point when;
  std::string what;  // "local owner edit s0/l3.txt v2", "kill", "proxy: cut #4 ..."
  std::string path;  // the path an owner's operation touched; empty for faults
};

class Timeline {
 public:
  void Add(std::string what, std::string path = {});
  // Something the owner found that only the program can have done (its file deleted or
  // overwritten with another version): a failure of the run by itself.
  void Anomaly(std::string what, std::string path);
  void AddAt(std::chrono::system_clock::time_point when, std::string what);

  const std::vector<Event>& events() const { return events_; }
  const std::vector<std::string>& anomalies() const { return anomalies_; }

  // The events that concern `path`: its own, the ones that name it (a proxy fault on one of its
  // requests), and the faults and kills from 2 s before its last own event to 8 s after.
  std::vector<const Event*> About(const std::string& path) const;

 private:
  std::vector<Event> events_;
  std::vector<std::string> anomalies_;
};

// "HH:MM:SS.mmm" in UTC, as the program's activity log writes its times with TZ=UTC.
std::string ClockText(std::chrono::system_clock::time_point when);

// FNV-1a over the bytes.
std::uint64_t HashOf(const std::string& bytes);

// The content of version `version` of the owner's file at `path`: its first line names them,
// the rest is `random` text of a size drawn from `random` (mostly small, some up to 2 MiB).
std::string MakeContent(Owner owner, const std::string& path, int version, std::mt19937_64& random);

// What the first line of a content says; nothing for a content this run did not make.
struct ContentMark {
  Owner owner;
  std::string path;
  int version = 0;
};
std::optional<ContentMark> ReadMark(const std::string& firstLine);

}  // namespace brinmoor::chaos
