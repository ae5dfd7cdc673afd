/*
 * Keeps the run's event history and makes and reads back the marked file contents. Timeline holds
 * events in a list that About filters down to one path, by the path an event carries, by the
 * request text inside it, or by its closeness in time to the path's last own event. MakeContent
 * and ReadMark are a pair: the first line written by one must stay parseable by the other.
 * MakeContent draws from the caller's generator, so adding, removing or reordering draws changes
 * everything a given seed produces afterwards.
 */
#include "chaos/model.h"

#include <algorithm>
#include <cstdio>
#include <ctime>

namespace brinmoor::chaos {
namespace {

constexpr std::string_view kMark = "brinmoor-chaos ";
// The last element of the profile's server folder, as request targets end with it.
constexpr const char* kRemoteFolderName = "/chaos";

}  // namespace

const char* OwnerName(Owner owner) {
  switch (owner) {
    case Owner::kLocal:
      return "local owner";
    case Owner::kRemote:
      return "remote owner";
    case Owner::kShared:
      return "shared";
  }
  return "?";
}

void Timeline::Add(std::string what, std::string path) {
  events_.push_back({std::chrono::system_clock::now(), std::move(what), std::move(path)});
}

void Timeline::Anomaly(std::string what, std::string path) {
  // The path is copied into the text here, before the next line moves it away.
  anomalies_.push_back(ClockText(std::chrono::system_clock::now()) + " " + path + ": " + what);
  Add("ANOMALY " + what, std::move(path));
}

void Timeline::AddAt(std::chrono::system_clock::time_point when, std::string what) {
  Event e{when, std::move(what), {}};
  // The binary search needs events_ ordered by time. An event with the same time as existing ones
  // goes after them, so arrival order is kept.
  auto at = std::upper_bound(events_.begin(), events_.end(), e,
                             [](const Event& a, const Event& b) { return a.when < b.when; });
  events_.insert(at, std::move(e));
}

// The pointers returned point into events_, so a later Add, Anomaly or AddAt can leave them
// dangling.
std::vector<const Event*> Timeline::About(const std::string& path) const {
  auto own = [&](const Event& e) {
    // An event on a parent folder counts too: "s0" covers "s0/l3.txt", while the added slash keeps
    // it from covering "s01/l3.txt".
    return e.path == path || (!e.path.empty() && path.starts_with(e.path + "/"));
  };
  // A request names the path in its target, or (an upload) its folder and the file's name.
  const std::size_t slash = path.rfind('/');
  // For "docs/a.txt" this builds "/docs (file a.txt)"; a file at the root has no folder of its
  // own, so "a.txt" gives "/chaos (file a.txt)".
  std::string upload = kRemoteFolderName;
  if (slash != std::string::npos) {
    upload = "/";
    upload += path.substr(0, slash);
  }
  upload += " (file ";
  upload += path.substr(slash == std::string::npos ? 0 : slash + 1);
  upload += ")";
  auto names = [&](const Event& e) {
    const std::string& w = e.what;
    // The closing space or bracket keeps "/s0/l3.txt" from matching a request for "/s0/l3.txt2".
    for (const std::string& form : {"/" + path + " ", "/" + path + "/ ", "/" + path + ")"}) {
      if (w.find(form) != std::string::npos) return true;
    }
    return w.find(upload) != std::string::npos;
  };
  std::optional<std::chrono::system_clock::time_point> last;
  for (const Event& e : events_) {
    if (own(e)) last = e.when;
  }
  // Without an own event there is no reference time, so nothing matches by time and only events
  // naming the path remain. With the last own event at 100 s, faults count from 98 to 103 s and
  // the other pathless events from 98 to 115 s.
  auto within = [&](const Event& e, int before, int after) {
    return last && e.when >= *last - std::chrono::seconds(before) &&
           e.when <= *last + std::chrono::seconds(after);
  };
  std::vector<const Event*> out;
  for (const Event& e : events_) {
    if (own(e)) {
      out.push_back(&e);
    } else if (!e.path.empty()) {
      continue;
    } else if (e.what.starts_with("proxy: ")) {
      if (names(e)) out.push_back(&e);
    } else if (e.what.starts_with("fault: ")) {
      if (within(e, 2, 3)) out.push_back(&e);
    } else if (within(e, 2, 15) || names(e)) {
      out.push_back(&e);  // the program's starts and kills, the ends of faults
    }
  }
  return out;
}

std::string ClockText(std::chrono::system_clock::time_point when) {
  std::time_t seconds = std::chrono::system_clock::to_time_t(when);
  auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()) % 1000;
  std::tm parts{};
  gmtime_r(&seconds, &parts);
  char text[32];
  std::snprintf(text, sizeof text, "%02d:%02d:%02d.%03d", parts.tm_hour, parts.tm_min, parts.tm_sec,
                static_cast<int>(millis.count()));
  return text;
}

std::uint64_t HashOf(const std::string& bytes) {
  std::uint64_t h = 1469598103934665603ull;
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

std::string MakeContent(Owner owner, const std::string& path, int version,
                        std::mt19937_64& random) {
  std::string out(kMark);
  out += owner == Owner::kLocal ? "L " : "R ";
  out += path + " v" + std::to_string(version) + "\n";
  // Of 100 equally likely values, 0-59 give up to 4 KiB, 60-91 up to 128 KiB and 92-99 up to 2
  // MiB. The size excludes the first line, so even size 0 leaves a marked file.
  int kind = std::uniform_int_distribution<int>(0, 99)(random);
  std::size_t size = kind < 60 ? std::uniform_int_distribution<std::size_t>(0, 4096)(random)
                     : kind < 92
                         ? std::uniform_int_distribution<std::size_t>(4096, 128 << 10)(random)
                         : std::uniform_int_distribution<std::size_t>(128 << 10, 2 << 20)(random);
  // Text in lines, so no line of a body looks like an HTTP request line to the proxy.
  static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::uint64_t bits = random();
  for (std::size_t i = 0; i < size; ++i) {
    if (i % 64 == 63) {
      out += '\n';
      continue;
    }
    // One 64-bit draw covers ten base-36 letters, as 36^10 is far below 2^64. The refill is never
    // skipped by a line break: those fall on odd positions, refills on even ones.
    if (i % 10 == 0) bits = random();
    out += kLetters[bits % 36];
    bits /= 36;
  }
  return out;
}

std::optional<ContentMark> ReadMark(const std::string& firstLine) {
  if (!firstLine.starts_with(kMark)) return std::nullopt;
  std::string rest = firstLine.substr(kMark.size());
  if (rest.size() < 2 || (rest[0] != 'L' && rest[0] != 'R') || rest[1] != ' ') return std::nullopt;
  // Searching from the end allows " v" inside a path: "L a v1.txt v3" gives path "a v1.txt" and
  // version 3. A match before position 2, as in "L v3", leaves no path and would make the length v
  // - 2 wrap around.
  std::size_t v = rest.rfind(" v");
  if (v == std::string::npos || v < 2) return std::nullopt;
  ContentMark mark{rest[0] == 'L' ? Owner::kLocal : Owner::kRemote, rest.substr(2, v - 2), 0};
  try {
    // stoi throws when no digits follow or the number is too large for an int; both count as no
    // mark.
    mark.version = std::stoi(rest.substr(v + 2));
  } catch (...) {
    return std::nullopt;
  }
  return mark;
}

}  // namespace brinmoor::chaos
