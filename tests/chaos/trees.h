// The two trees as they are on disk (the local folder, and the server's folder read straight
// from the stand-in server's root), and the final check of the fault run against the model:
// both trees equal, every file at its owner's last version, deleted entries absent, no
// temporary file anywhere.
//
// Functions; used from the driver's thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "chaos/model.h"

namespace brinmoor::chaos {

struct Entry {
  bool isDir = false;
  std::uint64_t hash = 0;
  std::size_t size = 0;
  std::string firstLine;
};

struct Tree {
  std::map<std::string, Entry> entries;  // by "/"-separated path below the root
  std::vector<std::string> temporary;    // temporary files found, with their sizes
};

enum class Side { kLocal, kServer };

// Reads the tree below `root`; temporary names are those of the program (local side) or of
// the stand-in server's unfinished uploads (server side).
Tree ReadTree(const std::filesystem::path& root, Side side);

// Whether both trees hold the same paths with the same kinds and contents.
bool SameTrees(const Tree& local, const Tree& server);

struct Counts {
  int lost = 0;         // an owner's last version is missing on a side
  int corrupted = 0;    // present on both sides, but not the owner's last version on one
  int resurrected = 0;  // deleted by its owner, present on a side
  int strayTemp = 0;    // temporary files on either side
  int diverged = 0;     // the sides differ at the path, or both hold what nobody made there
  bool ok() const { return lost + corrupted + resurrected + strayTemp + diverged == 0; }
};

struct Finding {
  std::string path;  // empty for a temporary file
  std::string text;  // what is wrong, both sides' state and the path's timeline
};

struct CheckResult {
  Counts counts;
  std::vector<Finding> findings;
};

CheckResult Check(const Model& model, const Timeline& timeline, const Tree& local,
                  const Tree& server);

}  // namespace brinmoor::chaos
