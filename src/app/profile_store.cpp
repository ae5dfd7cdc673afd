#include "app/profile_store.h"

#include <re2/re2.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <mutex>
#include <set>
#include <string_view>
#include <utility>

#include "app/change_routing.h"
#include "app/failed_items.h"
#include "app/profile_json.h"
#include "app/restarts.h"
#include "app/started_profiles.h"
#include "base/path_text.h"
#include "base/text.h"
#include "brinmoorclient/error.h"
#include "brinmoorclient/http_client.h"
#include "brinmoorclient/paths.h"
#include "datastore/store.h"
#include "local/local_entry.h"
#include "platform/file_path.h"
#include "platform/local_files.h"
#include "platform/secret_box.h"
#include "remote/remote_entry.h"

namespace brinmoor::app {
namespace {

constexpr std::string_view kDuplicate = "A profile syncing these two locations already exist!";
constexpr std::string_view kProtectedKey = "protected";

std::atomic<std::int64_t> httpTimeoutSeconds{0};
std::atomic<int> transfersPerProfile{syncer::kDefaultTransfers};

// The program's secrets key. Guarded by its own lock: it is set once at start-up while request
// threads may already read records in tests.
struct Secrets {
  std::mutex mu;
  std::shared_ptr<const platform::SecretBox> box;  // Guarded by mu.
};

Secrets& secrets() {
  static auto* state = new Secrets;
  return *state;
}

std::shared_ptr<const platform::SecretBox> secretBox() {
  std::lock_guard lock(secrets().mu);
  return secrets().box;
}

// The longest wait for the server's answer about a root while a profile is built: a server that
// accepts and never answers must not hold a start (or a save) for good when requests otherwise
// have no time-out.
constexpr std::chrono::milliseconds kRootCheckTimeout = std::chrono::minutes(1);

// One HTTP client serves every connection, so requests to one server reuse its connections; it
// is made again only when the time-out changes.
std::shared_ptr<brinmoorclient::HttpClient> httpClient() {
  static std::mutex mu;
  static std::shared_ptr<brinmoorclient::HttpClient> shared;  // Guarded by mu.
  const std::chrono::milliseconds timeout = std::chrono::seconds(httpTimeoutSeconds.load());
  std::lock_guard lock(mu);
  if (!shared || shared->timeout() != timeout) {
    shared = std::make_shared<brinmoorclient::HttpClient>(timeout);
  }
  return shared;
}

// The client of the root check: the configured time-out when it is shorter than
// kRootCheckTimeout, that one otherwise.
std::shared_ptr<brinmoorclient::HttpClient> rootCheckClient() {
  const std::chrono::milliseconds configured = std::chrono::seconds(httpTimeoutSeconds.load());
  if (configured.count() > 0 && configured <= kRootCheckTimeout) return httpClient();
  static auto* client = new std::shared_ptr<brinmoorclient::HttpClient>(
      std::make_shared<brinmoorclient::HttpClient>(kRootCheckTimeout));
  return *client;
}

Result<std::shared_ptr<brinmoorclient::Client>> serverClient(
    const std::optional<client>& input, std::shared_ptr<brinmoorclient::HttpClient> http) {
  if (!input || !input->URL || !input->User) {
    return Status::Error(
        "Invalid input to retrieve a remote file.  You must provide a url, username, and "
        "password/token.");
  }
  if (!input->Password && !input->Token) {
    return Status::Error(
        "Invalid input to retrieve a remote file.  You must provide a password or a token.");
  }
  std::string secret;
  if (input->Password && !input->Password->empty()) {
    secret = *input->Password;
  } else if (input->Token && !input->Token->empty()) {
    secret = *input->Token;
  }
  return brinmoorclient::NewFromClient(std::move(http), *input->URL, *input->User,
                                       std::move(secret));
}

// The longest conflict window: a year is far beyond any edit that could still be in flight, and
// keeps the window's nanoseconds well inside what a duration holds.
constexpr std::int64_t kLongestConflictSeconds = 365LL * 24 * 60 * 60;

Status invalid(std::string text, std::string field) {
  return Status::Error(kInvalidInput, std::move(text), InputField{std::move(field)});
}

// An error about the field `field`, of its own kind.
Status atField(const ErrorKind& kind, std::string text, std::string field) {
  return Status::Error(kind, std::move(text), InputField{std::move(field)});
}

// The numbers and paths as the user gave them, before anything is looked up with them.
Status checkInput(const profileStore& record) {
  if (record.ConflictDurationSeconds < 0 ||
      record.ConflictDurationSeconds > kLongestConflictSeconds) {
    return invalid("conflictDurationSeconds must be a whole number of seconds from 0 to " +
                       std::to_string(kLongestConflictSeconds) + " (one year)",
                   "conflictDurationSeconds");
  }
  if (base::HasControlByte(record.LocalPath)) {
    return invalid("localPath must not hold a NUL or other control character", "localPath");
  }
  if (base::HasControlByte(record.RemotePath)) {
    return invalid("remotePath must not hold a NUL or other control character", "remotePath");
  }
  if (!platform::IsAbsolutePath(record.LocalPath)) {
    return invalid("localPath must be an absolute path", "localPath");
  }
  std::string remote = record.RemotePath;
  std::replace(remote.begin(), remote.end(), '\\', '/');
  // "/v1/file/../x" starts right but leads elsewhere once its ".." is taken.
  const std::string cleaned = base::CleanPath(remote) + "/";
  if (!remote.starts_with(brinmoorclient::kFileRoot) ||
      !cleaned.starts_with(brinmoorclient::kFileRoot)) {
    return invalid(
        "remotePath must be a server folder under " + std::string(brinmoorclient::kFileRoot),
        "remotePath");
  }
  return Status();
}

// The local root must be a folder this user can read: a disk not mounted, a folder moved away or
// removed, or one made unreadable must never pass for an empty tree.
Status checkLocalRoot(const local::File& root, const std::string& path) {
  if (!root.Exists())
    return atField(kLocalRootMissing, "Local sync path does not exist!", "localPath");
  if (!root.IsDir())
    return atField(kLocalRootMissing, "Local sync path is not a folder!", "localPath");
  if (Result<std::vector<std::string>> names = platform::ReadFolderNames(path); !names) {
    return atField(kLocalRootMissing,
                   "Error accessing the local sync path: " + names.status().text(), "localPath");
  }
  return Status();
}

// The server's root, asked for once, through the bounded client; the entry the profile keeps is
// bound to the configured one, which its transfers use. Asking again through that one could wait
// without end on a server that stopped answering after the check.
Result<std::shared_ptr<remote::File>> serverRoot(const std::optional<client>& credentials,
                                                 const std::string& path) {
  auto unreachable = [](const Status& error) {
    // The cause stays in the details, for the plain words of the page.
    return Status::Error(kServerUnreachable,
                         "Error accessing the remote sync path: " + error.text(), error);
  };
  Result<std::shared_ptr<brinmoorclient::Client>> check =
      serverClient(credentials, rootCheckClient());
  if (!check) return check.status();
  std::string remotePath = path;
  std::replace(remotePath.begin(), remotePath.end(), '\\', '/');
  Result<brinmoorclient::File> record = (*check)->GetFile(remotePath);
  if (!record) {
    if (brinmoorclient::IsNotFound(record.status())) {
      return atField(kServerRootMissing, "Remote sync path does not exist!", "remotePath");
    }
    return unreachable(record.status());
  }
  Result<std::shared_ptr<brinmoorclient::Client>> server = remoteClient(credentials);
  if (!server) return server.status();
  record->SetClient(*server);
  Result<std::shared_ptr<remote::File>> root = remote::File::FromRecord(std::move(*record));
  if (!root) return unreachable(root.status());
  if (!(*root)->IsDir()) {
    return atField(kServerRootMissing, "Remote sync path is not a folder!", "remotePath");
  }
  return root;
}

Result<std::shared_ptr<const re2::RE2>> compileIgnore(const std::string& text) {
  RE2::Options options;
  options.set_log_errors(false);
  auto expression = std::make_shared<const re2::RE2>(text, options);
  if (!expression->ok()) {
    return invalid("Invalid Regular expression: " + expression->error(), "ignore");
  }
  return std::shared_ptr<const re2::RE2>(std::move(expression));
}

Status storeClosed() {
  return Status::Error(datastore::kClosed, "the store is not open");
}

// The sealed bytes of a secret as stored: standard base64 with padding.
std::string toBase64(std::string_view bytes) {
  std::string text(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(text.data(), text.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  text.pop_back();  // the terminating zero
  return text;
}

// The bytes of a stored text; none unless all of it is base64 of that form.
std::optional<std::string> fromBase64(std::string_view text) {
  std::string bytes(text.size() / 4 * 3 + 3, '\0');
  std::size_t length = 0;
  const char* end = nullptr;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size(), text.data(),
                        text.size(), nullptr, &length, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return std::nullopt;
  }
  bytes.resize(length);
  return bytes;
}

// The record as the store keeps it: the secrets replaced by their protected form.
Result<std::string> storedJson(const profileStore& record) {
  json::Json out = ProfileJson(record);
  json::Json& credentials = out["client"];
  if (credentials.is_object()) {
    for (const char* key : {"password", "token"}) {
      json::Json& secret = credentials[key];
      if (!secret.is_string() || secret.get<std::string>().empty()) continue;
      std::shared_ptr<const platform::SecretBox> box = secretBox();
      if (!box) return Status::Error("Passwords and tokens cannot be stored: the key is not open");
      Result<std::string> sealed = box->Protect(secret.get<std::string>());
      if (!sealed) return sealed.status();
      secret = json::Json{{kProtectedKey, toBase64(*sealed)}};
    }
  }
  return json::Dump(out);
}

// A stored record: protected secrets are opened, plain ones taken as they stand. A protected
// secret that this user's key cannot open (damaged, or made with a key since lost) reads as
// absent, so the profile is still listed and the user can enter the secret again, instead of
// every start of the program failing on it.
Result<profileStore> decodeStored(std::string_view text) {
  Result<json::Json> value = json::Parse(text);
  if (!value) return value.status();
  if (json::Json* credentials = json::Member(*value, "client");
      credentials && credentials->is_object()) {
    for (const char* key : {"password", "token"}) {
      json::Json* secret = json::Member(*credentials, key);
      if (secret == nullptr || !secret->is_object()) continue;
      std::shared_ptr<const platform::SecretBox> box = secretBox();
      if (!box) {
        return Status::Error("Stored passwords and tokens cannot be read: the key is not open");
      }
      const json::Json* sealed = json::Member(*secret, kProtectedKey);
      std::optional<std::string> bytes;
      if (sealed != nullptr && sealed->is_string()) bytes = fromBase64(sealed->get<std::string>());
      Result<std::string> plain =
          bytes ? box->Unprotect(*bytes)
                : Result<std::string>(Status::Error(platform::kSecretUnreadable, "damaged"));
      if (plain) {
        *secret = std::move(*plain);
      } else {
        *secret = nullptr;
      }
    }
  }
  profileStore record;
  if (Status s = DecodeProfile(*value, record); !s.ok()) return s;
  return record;
}

// Fails when a record is stored under `id`; the store's not-found is the good answer.
Status checkNotStored(const std::string& id) {
  Result<std::string> existing = datastore::Get(datastore::kProfiles, id);
  if (existing) return Status::Error(std::string(kDuplicate));
  if (existing.status().Is(datastore::kNotFound)) return Status();
  return existing.status();
}

// Whether one of the two paths is the other or lies inside it.
bool nested(std::string a, std::string b, char separator) {
  if (!a.ends_with(separator)) a += separator;
  if (!b.ends_with(separator)) b += separator;
  return a.starts_with(b) || b.starts_with(a);
}

std::string serverPath(const std::string& path) {
  std::string slashed = path;
  std::replace(slashed.begin(), slashed.end(), '\\', '/');
  return base::CleanPath(slashed, '/');
}

std::string serverOf(const profileStore& record) {
  std::string url = record.Client && record.Client->URL ? *record.Client->URL : std::string();
  while (url.ends_with('/')) url.pop_back();
  return url;
}

// Two active profiles over one tree would each undo the other's changes (one deletes what the
// other brings back), so the folders of an active profile may neither be nor hold nor lie inside
// those of another active one, on the local disk or on one server. Fails when those of `record`
// and `other` do.
Status checkApart(const profileStore& record, const profileStore& other) {
  const std::string message = "These folders overlap with the sync profile " + other.Name +
                              ": two profiles syncing one tree would undo each other's changes";
  if (nested(platform::JoinPath({record.LocalPath}), platform::JoinPath({other.LocalPath}),
             platform::kSeparator)) {
    return invalid(message, "localPath");
  }
  if (serverOf(other) == serverOf(record) &&
      nested(serverPath(record.RemotePath), serverPath(other.RemotePath), '/')) {
    return invalid(message, "remotePath");
  }
  return Status();
}

// `ids` are the record's own identities, now and before.
Status checkNoOverlap(const profileStore& record, const std::vector<std::string>& ids) {
  if (!record.Active) return Status();
  Result<std::vector<profileStore>> others = allProfiles();
  if (!others) return others.status();
  for (const profileStore& other : *others) {
    if (!other.Active || std::find(ids.begin(), ids.end(), other.ID) != ids.end()) continue;
    if (Status s = checkApart(record, other); !s.ok()) return s;
  }
  return Status();
}

void stopAll(const std::vector<std::shared_ptr<syncer::Profile>>& instances) {
  for (const std::shared_ptr<syncer::Profile>& instance : instances) StopInstance(instance);
}

// Saves the record (just built into `built`, or null for a record switched off that could not be
// built) and hands the identity to the new instance.
// `oldID` is the identity the record had before ("" for none); `mustBeNew` makes a record
// already stored under the identity a duplicate.
Status save(const profileStore& record, const std::shared_ptr<syncer::Profile>& built,
            const std::string& oldID, bool mustBeNew) {
  const std::string& id = record.ID;
  const bool moved = !oldID.empty() && oldID != id;
  // Checked before anything is stopped, so a duplicate leaves the other profile running.
  if (mustBeNew || moved) {
    if (Status s = checkNotStored(id); !s.ok()) return s;
  }
  if (Status s = checkNoOverlap(record, {id, oldID}); !s.ok()) return s;
  Result<std::string> stored = storedJson(record);
  if (!stored) return stored.status();

  std::vector<std::string> ids{id};
  if (moved) ids.push_back(oldID);
  StartedProfiles& table = StartedProfiles::Program();
  StartedProfiles::Change change = table.Begin(ids);
  stopAll(change.earlier());
  // Ends the monitors' routing for the identity, for any instance not in the table as well.
  if (built) {
    if (Status s = built->Stop(); !s.ok()) return s;
  }

  Status committed;
  Status finished = table.Finish(
      change,
      [&](bool overtaken) -> Status {
        committed = [&]() -> Status {
          // Checked again here: another save may have stored the identity meanwhile.
          if (mustBeNew || moved) {
            if (Status s = checkNotStored(id); !s.ok()) return s;
          }
          if (overtaken) return Status();
          // And here, where commits come one at a time: a profile over the same tree may have
          // been saved since the first look, and both would run.
          if (Status s = checkNoOverlap(record, {id, oldID}); !s.ok()) return s;
          if (moved) {
            if (Status s = deleteProfile(oldID); !s.ok()) return s;
          }
          return datastore::Put(datastore::kProfiles, id, *stored);
        }();
        return committed;
      },
      record.Active ? built : nullptr);
  Restarts& restarts = Restarts::Program();
  if (committed.ok()) {
    restarts.Saved(record, moved ? oldID : "", finished);
  } else {
    // The instances taken out above are stopped while their records stay stored: whatever is
    // stored and active under those identities starts again.
    for (const std::string& stopped : ids) restarts.Wake(stopped);
  }
  return finished;
}

}  // namespace

Status checkRunsAlone(const profileStore& record, const std::set<std::string>& inUse,
                      const std::set<std::string>& keepingPlace) {
  Result<std::vector<profileStore>> stored = allProfiles();
  if (!stored) return stored.status();
  const std::vector<profileStore>& records = *stored;
  // The profiles that keep `record` from running: those that hold their place now, then, in the
  // store's order, each active one before it that overlaps none already taken (it would run at
  // a start of all). One held back itself holds nothing back, so a chain of overlaps lets every
  // other one run. A place kept by a pause goes once the user switches the profile off; an
  // instance still in use keeps its folders until it has stopped.
  std::vector<bool> holds(records.size(), false);
  for (std::size_t i = 0; i < records.size(); ++i) {
    const std::string& id = records[i].ID;
    holds[i] = inUse.contains(id) || (records[i].Active && keepingPlace.contains(id));
  }
  auto apartFromHolders = [&](const profileStore& candidate) {
    for (std::size_t i = 0; i < records.size(); ++i) {
      if (holds[i] && !checkApart(candidate, records[i]).ok()) return false;
    }
    return true;
  };
  for (std::size_t i = 0; i < records.size() && records[i].ID != record.ID; ++i) {
    if (records[i].Active && !holds[i] && apartFromHolders(records[i])) holds[i] = true;
  }
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (!holds[i] || records[i].ID == record.ID) continue;
    if (Status apart = checkApart(record, records[i]); !apart.ok()) {
      const InputField* field = apart.details<InputField>();
      return Status::Error(kHeldBack, apart.text(), field != nullptr ? *field : InputField{});
    }
  }
  return Status();
}

Result<std::shared_ptr<syncer::Profile>> profileStore::makeProfile() {
  if (base::IsBlank(Name)) {
    return atField(kGenericError, "No Name specified for this Sync Profile", "name");
  }
  if (base::IsBlank(LocalPath)) return atField(kGenericError, "Local path not set", "localPath");
  if (base::IsBlank(RemotePath)) return atField(kGenericError, "Remote path not set", "remotePath");
  if (Direction < syncer::kBothWays || Direction > syncer::kToLocalOnly) {
    return atField(kGenericError, "Invalid sync profile direction", "direction");
  }
  if (ConflictResolution != syncer::kOverwriteOlder && ConflictResolution != syncer::kRenameOlder) {
    return atField(kGenericError, "Invalid sync profile conflict resolution", "conflictResolution");
  }
  if (Status s = checkInput(*this); !s.ok()) return s;
  std::vector<std::shared_ptr<const re2::RE2>> expressions;
  if (Ignore) {
    for (const std::string& text : *Ignore) {
      Result<std::shared_ptr<const re2::RE2>> expression = compileIgnore(text);
      if (!expression) return expression.status();
      expressions.push_back(std::move(*expression));
    }
  }
  std::shared_ptr<local::File> localRoot = local::File::New(LocalPath);
  if (Status s = checkLocalRoot(*localRoot, LocalPath); !s.ok()) return s;
  Result<std::shared_ptr<remote::File>> remoteRoot = serverRoot(Client, RemotePath);
  if (!remoteRoot) return remoteRoot.status();

  auto profile = std::make_shared<syncer::Profile>();
  profile->Name = Name;
  profile->Direction = Direction;
  profile->ConflictResolution = ConflictResolution;
  profile->ConflictDuration = std::chrono::seconds(ConflictDurationSeconds);
  profile->Ignore = std::move(expressions);
  profile->Local = std::move(localRoot);
  profile->Remote = std::move(*remoteRoot);
  profile->OnPair = reconcilePair;
  profile->Transfers = transfersPerProfile.load();
  profile->OnPause = [](const std::shared_ptr<syncer::Profile>& instance,
                        syncer::PauseReason reason, const std::string& detail) {
    Restarts::Program().Paused(instance, reason, detail);
  };
  ID = profile->ID();
  return profile;
}

Status profileStore::update() {
  const std::string oldID = ID;
  Result<std::shared_ptr<syncer::Profile>> built = makeProfile();
  if (built) return save(*this, *built, oldID, false);
  // Switching off a profile whose folder or server is gone needs neither: it keeps its stored
  // identity, and what runs or waits to run under it is stopped.
  const Status& failed = built.status();
  const bool unreachable = failed.Is(kLocalRootMissing) || failed.Is(kServerRootMissing) ||
                           failed.Is(kServerUnreachable);
  if (Active || oldID.empty() || !unreachable) return failed;
  Result<profileStore> stored = getProfile(oldID);
  if (!stored || stored->LocalPath != LocalPath || stored->RemotePath != RemotePath ||
      !stored->Client || !Client || stored->Client->URL != Client->URL) {
    return failed;
  }
  return save(*this, nullptr, oldID, false);
}

profileStore::SyncStatus profileStore::status() const {
  const int count = syncer::ProfileSyncCount(ID);
  if (Active) return count > 0 ? SyncStatus{count, "Syncing"} : SyncStatus{0, "Synchronized"};
  return count > 0 ? SyncStatus{count, "Stopping"} : SyncStatus{0, "Stopped"};
}

Status profileStore::deleteRecord() {
  const std::string storedID = ID;
  Result<std::shared_ptr<syncer::Profile>> built = makeProfile();
  std::vector<std::string> ids{storedID};
  if (built && ID != storedID) ids.push_back(ID);
  StartedProfiles& table = StartedProfiles::Program();
  StartedProfiles::Change change = table.Begin(ids);
  stopAll(change.earlier());
  if (built) (void)(*built)->Stop();
  Status deleted = table.Finish(
      change, [&](bool overtaken) { return overtaken ? Status() : deleteProfile(storedID); },
      nullptr);
  Restarts& restarts = Restarts::Program();
  // A second identity here is where the record's folders lead now; whatever is stored under it
  // was stopped above and starts again.
  for (const std::string& id : ids) {
    if (deleted.ok() && id == storedID) {
      restarts.Deleted(id);
      FailedItems::Program().Forget(id);
    } else {
      restarts.Wake(id);
    }
  }
  return deleted;
}

Result<profileStore> newProfile(std::string name, int direction, int conflictResolution,
                                std::int64_t conflictDurationSeconds, bool active,
                                std::optional<std::vector<std::string>> ignore,
                                std::string localPath, std::string remotePath,
                                std::optional<client> remoteClient) {
  profileStore record;
  record.Name = std::move(name);
  record.Direction = direction;
  record.ConflictResolution = conflictResolution;
  record.Ignore = std::move(ignore);
  record.ConflictDurationSeconds = conflictDurationSeconds;
  record.LocalPath = std::move(localPath);
  record.RemotePath = std::move(remotePath);
  record.Active = active;
  record.Client = std::move(remoteClient);
  Result<std::shared_ptr<syncer::Profile>> built = record.makeProfile();
  if (!built) return built.status();
  if (Status s = save(record, *built, "", true); !s.ok()) return s;
  return record;
}

Result<profileStore> getProfile(const std::string& id) {
  Result<std::string> text = datastore::Get(datastore::kProfiles, id);
  if (!text) return text.status();
  return decodeStored(*text);
}

Result<std::vector<profileStore>> allProfiles() {
  std::shared_ptr<datastore::Store> store = datastore::Handle();
  if (!store) return storeClosed();
  std::vector<profileStore> records;
  Status walked = store->View([&](datastore::ReadTxn& txn) -> Status {
    records.clear();
    Result<datastore::Cursor> cursor = txn.OpenCursor(datastore::kProfiles);
    if (!cursor) return cursor.status();
    for (bool on = cursor->First(); on; on = cursor->Next()) {
      Result<profileStore> record = decodeStored(cursor->value());
      if (!record) return record.status();
      records.push_back(std::move(*record));
    }
    return cursor->status();
  });
  if (!walked.ok()) return walked;
  return records;
}

Status CheckIgnorePattern(const std::string& pattern) {
  return compileIgnore(pattern).status();
}

Status deleteProfile(const std::string& id) {
  return datastore::Delete(datastore::kProfiles, id);
}

Result<std::shared_ptr<brinmoorclient::Client>> remoteClient(const std::optional<client>& input) {
  return serverClient(input, httpClient());
}

Result<std::shared_ptr<brinmoorclient::Client>> connectClient(const std::optional<client>& input) {
  const std::chrono::milliseconds configured = std::chrono::seconds(httpTimeoutSeconds.load());
  if (configured.count() > 0 && configured <= kConnectTimeout) return remoteClient(input);
  static auto* bounded = new std::shared_ptr<brinmoorclient::HttpClient>(
      std::make_shared<brinmoorclient::HttpClient>(kConnectTimeout));
  return serverClient(input, *bounded);
}

void SetHttpTimeout(std::chrono::seconds timeout) {
  httpTimeoutSeconds.store(timeout.count());
}

void SetTransfersPerProfile(int transfers) {
  transfersPerProfile.store(transfers);
}

Status OpenSecrets(const std::string& keyFile) {
  Result<std::shared_ptr<const platform::SecretBox>> box = platform::SecretBox::Open(keyFile);
  if (!box) return box.status();
  std::lock_guard lock(secrets().mu);
  secrets().box = std::move(*box);
  return Status();
}

}  // namespace brinmoor::app
