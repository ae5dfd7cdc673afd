// The profile store: sync profiles as records in the store's "profiles" bucket, keyed by the
// profile's identity, and the operations the web interface and start-up use on them: validate a
// record and build its running Profile (makeProfile), create, update, delete, read one, read
// all, and report a status word. remoteClient builds a server connection from credentials.
//
// Passwords and tokens never reach the store file in the clear: before a record is written they
// are protected for the current user (platform/secret_box.h) and stored as an object
// {"protected": "<base64>"} in place of the text, so a plain text left by an older record is
// told apart and still read as it stands. Records read back and records on the web interface
// carry the plain texts; a protected secret that this user's key cannot open reads as absent.
//
// A save or delete also stops the instance started earlier under the old identity, and two
// saves of one identity at once never leave two instances running (started_profiles.h). Saves
// and deletes tell the restarts (restarts.h), which start again what could not start.
//
// Threading: every function may be called from any thread; each store call is a transaction of
// its own, and what must not interleave is serialised by the table of started profiles. A
// profileStore value is used by one thread at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/status.h"
#include "brinmoorclient/client.h"
#include "syncer/profile.h"

namespace brinmoor::app {

// A root folder that cannot serve as one: missing, not a folder, or unreadable. The texts are
// makeProfile's ("Local sync path does not exist!", "Remote sync path does not exist!", ...).
inline constexpr ErrorKind kLocalRootMissing{"local root missing"};
inline constexpr ErrorKind kServerRootMissing{"server root missing"};
// The server did not answer about the root, or refused: "Error accessing the remote sync path:
// <error>".
inline constexpr ErrorKind kServerUnreachable{"server unreachable"};
// Another profile over the same tree runs (or would run first): checkRunsAlone.
inline constexpr ErrorKind kHeldBack{"held back by an overlapping profile"};

// The credentials record: the server's address and a user's password or token. Each field may
// be absent, which differs from an empty text.
struct client {
  std::optional<std::string> URL;       // "url"
  std::optional<std::string> User;      // "user"
  std::optional<std::string> Password;  // "password"
  std::optional<std::string> Token;     // "token"

  bool operator==(const client&) const = default;
};

// A stored sync profile. The same JSON keys are used in the store and on the web interface.
struct profileStore {
  std::string Name;                                // "name"
  int Direction = 0;                               // "direction"
  int ConflictResolution = 0;                      // "conflictResolution"
  std::optional<std::vector<std::string>> Ignore;  // "ignore"; absent is written as null
  std::int64_t ConflictDurationSeconds = 0;        // "conflictDurationSeconds"
  std::string LocalPath;                           // "localPath"
  std::string RemotePath;                          // "remotePath"
  std::string ID;                                  // "id": the identity, set by makeProfile
  bool Active = false;                             // "active"
  std::optional<client> Client;                    // "client"; absent is written as null

  bool operator==(const profileStore&) const = default;

  // Validates the record in this order and stops at the first failure: "No Name specified for
  // this Sync Profile", "Local path not set", "Remote path not set" (each after trimming),
  // "Invalid sync profile direction", "Invalid sync profile conflict resolution", then the
  // input as given (each of kind kInvalidInput, naming the field): conflictDurationSeconds from
  // 0 to one year, no control byte in localPath or remotePath, localPath absolute, remotePath
  // under "/v1/file/"; then "Invalid Regular expression: <the compiler's message>", the local
  // root: "Local sync path does
  // not exist!", "Local sync path is not a folder!", "Error accessing the local sync path:
  // <error>" when it cannot be read (each of kind kLocalRootMissing), the error of remoteClient,
  // "Error accessing the remote sync path: <error>" (this asks the server, waiting at most a
  // minute even when requests have no time-out), then "Remote sync path does not exist!" and
  // "Remote sync path is not a folder!" (kind kServerRootMissing). Then builds the Profile (not
  // started) with the program's pause handler (Restarts::Paused) and sets ID to its identity.
  Result<std::shared_ptr<syncer::Profile>> makeProfile();

  // Builds the profile, stops whatever ran under the old and the new identity, saves the record
  // under its (new) identity and starts it when Active. When the identity changed, a profile
  // stored under the new one fails with "A profile syncing these two locations already exist!"
  // and the record under the old one is deleted. A record with an empty ID is saved like a new
  // one. A stored profile is switched off also while its folders or its server cannot be
  // reached, as long as it keeps its folders and server (and so its identity).
  Status update();

  // The sync count of the identity and the word for it with Active: "Syncing" (count),
  // "Synchronized" (0), "Stopping" (count) or "Stopped" (0).
  struct SyncStatus {
    int count = 0;
    std::string word;
  };
  SyncStatus status() const;

  // Stops the instance running under the record's identity and deletes the record, also when
  // the profile can no longer be built (its folder or its server gone). (`delete` is a reserved
  // word.)
  Status deleteRecord();
};

// Creates a profile: validates it, fails with "A profile syncing these two locations already
// exist!" when its identity is stored already (whatever its name), saves it and starts it when
// active. Returns the saved record with its identity.
Result<profileStore> newProfile(std::string name, int direction, int conflictResolution,
                                std::int64_t conflictDurationSeconds, bool active,
                                std::optional<std::vector<std::string>> ignore,
                                std::string localPath, std::string remotePath,
                                std::optional<client> remoteClient);

// The record stored under `id` (not trimmed); datastore::kNotFound ("Value not found") when
// there is none.
Result<profileStore> getProfile(const std::string& id);

// Every stored record in the store's key order, read in one transaction. The first record that
// does not decode ends the walk with its error.
Result<std::vector<profileStore>> allProfiles();

// Fails with kHeldBack, and the text a save of `record` would fail with, when a profile that
// overlaps its folders keeps it from running. Those keep their place: the stored records of
// `inUse` (an instance runs, waits to start or is being stopped under the identity), and the
// active ones of `keepingPlace` (paused themselves while running); `record` may be among them.
// So does, after those, an active record before it in the store's order (the order of
// allProfiles) that would run at a start of all, being apart from every profile taken before it.
// Such overlaps can only come from a store written before saves were checked for them. The
// records stay as they are.
Status checkRunsAlone(const profileStore& record, const std::set<std::string>& inUse,
                      const std::set<std::string>& keepingPlace);

// Whether the program accepts `pattern` as an ignore expression (RE2 syntax): fails with
// "Invalid Regular expression: <the compiler's message>" as a save of the profile would.
Status CheckIgnorePattern(const std::string& pattern);

// Deletes the record stored under `id`; a missing one is not an error.
Status deleteProfile(const std::string& id);

// A server connection from credentials. Fails with "Invalid input to retrieve a remote file.
// You must provide a url, username, and password/token." when `input`, its URL or its user is
// absent, and with "Invalid input to retrieve a remote file.  You must provide a password or a
// token." when both secrets are absent. A non-empty password wins over the token; present but
// empty secrets pass with an empty secret. The HTTP client's time-out is SetHttpTimeout's.
Result<std::shared_ptr<brinmoorclient::Client>> remoteClient(const std::optional<client>& input);

// The same for the folder picker's calls (the connect of the page): each request waits at most
// kConnectTimeout, or the configured time-out when that is shorter, so a server that accepts and
// never answers gives its answer in time.
inline constexpr std::chrono::seconds kConnectTimeout{15};
Result<std::shared_ptr<brinmoorclient::Client>> connectClient(const std::optional<client>& input);

// The whole-request time-out of every server request; zero (the default) means none. Set once
// at start-up, before any client is built.
void SetHttpTimeout(std::chrono::seconds timeout);

// How many changes each profile built from now on carries out side by side
// (syncer::Profile::Transfers). Set once at start-up, before any profile is built.
void SetTransfersPerProfile(int transfers);

// Opens the protection of stored secrets with the key file `keyFile` (see
// platform/secret_box.h). Until it is open, records that hold a secret can be neither written
// nor read.
Status OpenSecrets(const std::string& keyFile);

}  // namespace brinmoor::app
