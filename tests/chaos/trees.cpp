/*
 * Reads the folder tree of each side into memory and compares the two with each other and with the
 * model of what the owners did. ReadTree turns a folder into entries keyed by relative path, with
 * temporary files set apart. SameTrees is the quick comparison that needs no model, while Check
 * goes through every known path, sorts what it finds into lost, corrupted, resurrected and
 * diverged, and adds the path's timeline to the text. Both are plain functions over their
 * arguments and share no state.
 */
#include "chaos/trees.h"

#include <set>

#include "local/temp_names.h"
#include "support/temp_dir.h"
#include "tools/devserver/tree.h"

namespace brinmoor::chaos {
namespace {

namespace fs = std::filesystem;

// The two sides name their temporary files differently, so a name that is temporary on one side
// can be an ordinary entry on the other.
bool isTemporary(const std::string& name, Side side) {
  return side == Side::kLocal ? local::IsTemporaryName(name)
                              : name.starts_with(devserver::kUploadPrefix);
}

// A null result stands for a missing path, and same and describe both take it in that sense.
const Entry* find(const Tree& tree, const std::string& path) {
  auto it = tree.entries.find(path);
  return it == tree.entries.end() ? nullptr : &it->second;
}

bool same(const Entry* a, const Entry* b) {
  // Two missing entries are the same, while one missing and one present are not.
  if (a == nullptr || b == nullptr) return a == b;
  if (a->isDir != b->isDir) return false;
  // Folders match by kind alone; their hash and size are not filled in.
  return a->isDir || (a->hash == b->hash && a->size == b->size);
}

// How one side holds the path, told against the model.
std::string describe(const Entry* e, const FileModel* want) {
  if (e == nullptr) return "missing";
  if (e->isDir) return "a folder";
  std::optional<ContentMark> mark = ReadMark(e->firstLine);
  std::string size = std::to_string(e->size) + " bytes";
  if (!mark) return "a file of unknown content (" + size + ")";
  std::string text = "v";
  text += std::to_string(mark->version);
  text += " of the ";
  text += OwnerName(mark->owner);
  if (want != nullptr) {
    // Content is compared before version numbers, because a cut-off file can still carry the right
    // mark. If v5 had 900 bytes and the side holds 100 of them with the v5 mark, the text says
    // "but not its content (100 bytes)".
    if (e->hash == want->hash && e->size == want->size) return text + " (the last version)";
    if (mark->version == want->version) return text + " but not its content (" + size + ")";
    if (mark->version < want->version) return text + " (an older version)";
  }
  return text + " (" + size + ")";
}

std::string history(const Timeline& timeline, const std::string& path) {
  std::string out;
  for (const Event* e : timeline.About(path)) {
    out += "\n      " + ClockText(e->when) + " " + e->what;
  }
  return out;
}

}  // namespace

Tree ReadTree(const fs::path& root, Side side) {
  Tree tree;
  std::error_code ec;
  // The error code form does not throw: a root that cannot be opened gives an empty tree.
  fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const fs::directory_entry& de = *it;
    // Relative paths with forward slashes are the form the model uses, so they serve as common
    // keys for both sides and the model.
    std::string path = de.path().lexically_relative(root).generic_string();
    std::string name = de.path().filename().string();
    std::error_code kindError;
    bool isDir = de.is_directory(kindError);
    if (kindError) continue;  // gone meanwhile
    // Temporary files are kept out of the entries so that they do not make the trees differ. A
    // folder with such a name is still an ordinary entry.
    if (!isDir && isTemporary(name, side)) {
      // The file may vanish while it is being looked at, so size and time each have their own
      // error, and the one that fails is shown as "?" or left out.
      std::error_code sizeError, timeError;
      auto size = fs::file_size(de.path(), sizeError);
      auto written = fs::last_write_time(de.path(), timeError);
      std::string text = path + " (" + (sizeError ? "?" : std::to_string(size)) + " bytes";
      if (!timeError) {
        text += ", last written ";
        text += ClockText(std::chrono::time_point_cast<std::chrono::system_clock::duration>(
            std::chrono::file_clock::to_sys(written)));
      }
      tree.temporary.push_back(text + ")");
      continue;
    }
    Entry e;
    e.isDir = isDir;
    if (!isDir) {
      std::string content = testing::ReadFile(de.path());
      e.hash = HashOf(content);
      e.size = content.size();
      // Without a newline find returns npos, and the limit of 300 then applies: a 5000-byte file
      // without line breaks keeps its first 300 bytes.
      e.firstLine = content.substr(0, std::min<std::size_t>(content.find('\n'), 300));
    }
    tree.entries.emplace(std::move(path), std::move(e));
  }
  return tree;
}

bool SameTrees(const Tree& local, const Tree& server) {
  // With equal counts it is enough to find every local path on the server. An extra path there
  // would mean that a local one has no match.
  if (local.entries.size() != server.entries.size()) return false;
  for (const auto& [path, e] : local.entries) {
    if (!same(&e, find(server, path))) return false;
  }
  return true;
}

CheckResult Check(const Model& model, const Timeline& timeline, const Tree& local,
                  const Tree& server) {
  CheckResult result;
  // The union of both sides and the model, so a path missing on both sides is still checked. The
  // set visits each path once, in sorted order.
  std::set<std::string> paths;
  for (const auto& [path, e] : local.entries) paths.insert(path);
  for (const auto& [path, e] : server.entries) paths.insert(path);
  for (const auto& [path, f] : model.files) paths.insert(path);
  for (const auto& [path, f] : model.folders) paths.insert(path);

  for (const std::string& path : paths) {
    const Entry* l = find(local, path);
    const Entry* s = find(server, path);
    auto file = model.files.find(path);
    auto folder = model.folders.find(path);
    const FileModel* want = file == model.files.end() ? nullptr : &file->second;
    std::string problem;

    if (want != nullptr) {
      auto holds = [&](const Entry* e) {
        return e != nullptr && !e->isDir && e->hash == want->hash && e->size == want->size;
      };
      std::string whose = std::string("file of the ") + OwnerName(want->owner);
      if (want->present) {
        // A folder where the file should be counts as missing too. Lost is tested before
        // corrupted, so a file is counted under one of the two.
        bool missing = l == nullptr || l->isDir || s == nullptr || s->isDir;
        if (missing) {
          ++result.counts.lost;
          problem = "LOST " + whose + ", last written v" + std::to_string(want->version);
        } else if (!holds(l) || !holds(s)) {
          ++result.counts.corrupted;
          problem = "CORRUPTED " + whose + ", last written v" + std::to_string(want->version);
        }
      } else if (l != nullptr || s != nullptr) {
        ++result.counts.resurrected;
        problem = "RESURRECTED " + whose + ", deleted after v" + std::to_string(want->version);
      }
    } else if (folder != model.folders.end()) {
      const FolderModel& f = folder->second;
      std::string whose = std::string("folder (") + OwnerName(f.owner) + ")";
      // The folder has to be there on both sides; missing on one is enough to count it as lost.
      bool isFolder = l != nullptr && l->isDir && s != nullptr && s->isDir;
      if (f.present && !isFolder) {
        ++result.counts.lost;
        problem = "LOST " + whose;
      } else if (!f.present && (l != nullptr || s != nullptr)) {
        ++result.counts.resurrected;
        problem = "RESURRECTED " + whose + ", deleted by its owner";
      }
    }
    bool differs = !same(l, s);
    bool unknown = want == nullptr && folder == model.folders.end();
    // Counted on top of the verdict above. A live file missing on the local side alone is one lost
    // and one diverged, while one missing on both sides is just lost. An entry the model does not
    // know counts here even when both sides agree on it.
    if (differs || unknown) {
      ++result.counts.diverged;
      if (problem.empty()) {
        problem = unknown ? "DIVERGED: an entry no owner made" : "DIVERGED";
      } else {
        problem += ", and the sides differ";
      }
    }
    if (problem.empty()) continue;
    result.findings.push_back(
        {path, "  " + path + ": " + problem + "\n    local: " + describe(l, want) +
                   "; server: " + describe(s, want) + history(timeline, path)});
  }
  // Leftover temporary files are findings of their own. Their path is left empty because the text
  // already names the file.
  for (const std::string& t : local.temporary) {
    ++result.counts.strayTemp;
    result.findings.push_back({"", "  STRAY TEMPORARY file on the local side: " + t});
  }
  for (const std::string& t : server.temporary) {
    ++result.counts.strayTemp;
    result.findings.push_back({"", "  STRAY TEMPORARY file on the server: " + t});
  }
  return result;
}

}  // namespace brinmoor::chaos
