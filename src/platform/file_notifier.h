// The file-change notifier: watches single folders (not their subfolders) and reports what
// happens to their entries, each event with the full path of the affected entry (the watched
// folder's path, the separator and the entry's name) and its kind. Linux uses inotify, Windows
// ReadDirectoryChangesW.
//
// A rename within a watched folder comes as two events: kRenamed under the old name, kCreated
// under the new one. The removal of a watched folder is reported as a removal of the folder's own
// path, besides the removal its parent's watch reports. The notifier's own failures (a lost
// batch of events, a failed read) come as errors, separately from the events.
//
// Threading: Next is called by one reading thread; Watch, Unwatch, Fence and Close may be called
// from any thread, also while Next waits.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/status.h"

namespace brinmoor::platform {

// The per-user limit of watches is used up; the text names the limit and how to raise it.
inline constexpr ErrorKind kWatchLimit{"watch limit reached"};
// The notifier's queue overflowed and events were lost: every watched folder must be looked at
// again, never ignored.
inline constexpr ErrorKind kNotifierOverflow{"notifier queue overflow"};
// The notifier was closed.
inline constexpr ErrorKind kNotifierClosed{"notifier closed"};
// Unwatch of a folder that is not watched (never was, or its watch is already gone because the
// folder was removed).
inline constexpr ErrorKind kNotWatched{"not watched"};

enum class FileEventKind {
  kNone,
  kCreated,
  kWritten,
  kRemoved,
  kRenamed,  // moved away by a rename, reported under the old name
  kAttributes,
};

// What Next hands over: one event, one error, a fence that has been passed, or the end.
struct FileNotice {
  enum class Type { kEvent, kError, kFence, kClosed };

  Type type = Type::kClosed;
  // kEvent: the full path of the affected entry and what happened to it.
  std::string path;
  FileEventKind kind = FileEventKind::kNone;
  // kError: the notifier's error.
  Status error;
  // kFence: the callback given to Fence; the reading thread runs it.
  std::function<void()> fence;
};

class FileNotifier {
 public:
  virtual ~FileNotifier() = default;

  // Starts watching `folder` (its entries, not its subfolders' entries). Watching a folder
  // already watched succeeds and changes nothing. Fails with kWatchLimit when the per-user
  // limit is used up, with the OS error otherwise, or with kNotifierClosed.
  virtual Status Watch(const std::string& folder) = 0;

  // Stops watching `folder`. Fails with kNotWatched when it is not watched (also when the
  // watch ended because the folder was removed), or with the OS error.
  virtual Status Unwatch(const std::string& folder) = 0;

  // Marks the present moment in the stream of events: Next hands out a kFence notice carrying
  // `passed` after every event of the disk changes made before this call. False (and `passed`
  // is dropped) when the notifier is closed; the caller then needs no fence.
  virtual bool Fence(std::function<void()> passed) = 0;

  // Waits for the next notice. After Close it hands out the fences still pending, then kClosed
  // for ever.
  virtual FileNotice Next() = 0;

  // Ends watching; a Next that waits returns. Later Watch calls fail with kNotifierClosed.
  virtual Status Close() = 0;
};

// A notifier of this platform, or the error that kept it from being made (with the limit's name
// and how to raise it, when the per-user limit of notifier instances is used up).
Result<std::unique_ptr<FileNotifier>> NewFileNotifier();

// The error for a watch of `folder` that the OS refused with the error number `err` (errno, or
// GetLastError on Windows): kWatchLimit, naming the limit and how to raise it, when the per-user
// limit of watches is used up; otherwise the OS error.
Status WatchErrorStatus(const std::string& folder, int err);

}  // namespace brinmoor::platform
