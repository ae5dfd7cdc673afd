// The profile store in process, on a real store file, real local folders and the stand-in
// server: the checks of makeProfile in their order, the choice of the secret, the protection
// of stored secrets, the status words, and which instance runs after saves and deletes, also
// when several come at once. The table of started profiles is also driven directly with
// in-memory profiles, so that every instance ever made can be asked whether it runs.
#include "app/profile_store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>
#include <vector>

#include "app/restarts.h"
#include "app/started_profiles.h"
#include "brinmoorclient/curl_global.h"
#include "datastore/store.h"
#include "local/local_monitor.h"
#include "log/activity_log.h"
#include "platform/secret_box.h"
#include "remote/remote_poller.h"
#include "support/devserver_process.h"
#include "support/eventually.h"
#include "support/fake_tree.h"
#include "support/status_matchers.h"
#include "support/temp_dir.h"
#include "syncer/sync_count.h"
#include "util/periods.h"

namespace brinmoor::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// These texts are compared whole with what the program answers, so a change of wording there has
// to be made here too.
constexpr const char* kDuplicate = "A profile syncing these two locations already exist!";
constexpr const char* kNoClient =
    "Invalid input to retrieve a remote file.  You must provide a url, username, and "
    "password/token.";
// Differs from kNoClient in what is missing: here the address and the user name are given, but
// neither a password nor a token.
constexpr const char* kNoSecret =
    "Invalid input to retrieve a remote file.  You must provide a password or a token.";

// libcurl, and monitors that only take the profiles' registrations: the roots of these tests
// are empty folders, so no change is ever reported.
class ProgramParts : public ::testing::Environment {
 public:
  // Runs once, before the first test of the binary. libcurl is prepared first, ahead of the remote
  // watcher, and both watchers get handlers that do nothing with what they are told.
  void SetUp() override {
    curl_ = std::make_unique<brinmoorclient::CurlGlobal>();
    ASSERT_THAT(local::StartWatcher([](auto&, auto&) {}), IsOk());
    ASSERT_THAT(remote::StartWatcher([](auto&, auto&) {}, std::chrono::hours(1)), IsOk());
  }
  // curl_ is still held here and goes with the environment object later, so libcurl stays set up
  // until the remote watcher has stopped.
  void TearDown() override {
    EXPECT_THAT(local::StopWatcher(), IsOk());
    remote::StopWatcher();
  }

 private:
  // Made in SetUp and not in a constructor, because the environment object is built during static
  // initialisation, before main runs.
  std::unique_ptr<brinmoorclient::CurlGlobal> curl_;
};

// The initialiser registers the environment before main starts. GoogleTest takes ownership of the
// object, so there is no delete, and the pointer itself is not read again.
[[maybe_unused]] ::testing::Environment* const kParts =
    ::testing::AddGlobalTestEnvironment(new ProgramParts);

// Whether the profile takes changes: a running instance queues one (which is then carried out
// on an in-memory entry), a stopped or never started one refuses it.
bool Running(syncer::Profile& profile) {
  // One tree serves all calls and lives until the process ends. The question is put with an entry
  // of this tree, so the trees of the profile being asked stay as they are.
  static std::shared_ptr<FakeTree> scratch = FakeTree::Make("scratch", "/scratch");
  Result<syncer::ChangeDone> done = profile.deleteEntry(scratch->Entry("/nothing"));
  if (!done) {
    // A refusal counts as "not running" only for this reason; another error still returns false
    // but also fails the test that asked.
    EXPECT_THAT(done, StatusIs(syncer::kProfileStopped));
    return false;
  }
  (void)(*done)->Take();
  return true;
}

// Runs each test on its own store file, key file and local folders under dir_, with the store, the
// secrets and the table of started profiles being those the whole process shares. Tests make
// records with Valid, save them with Create, and look at the running side through Instance.
// TearDown relies on both the store and ids_ to find what has to end.
class ProfileStore : public ::testing::Test {
 protected:
  // One server for the suite: the program's connections to it stay open between tests, and a
  // server with open connections takes a while to end.
  static void SetUpTestSuite() { server = new DevServerProcess(); }
  // Restarts inherits this pair, so each of the two suites starts and ends a server of its own.
  // The pointer is cleared so that it does not outlive the object.
  static void TearDownTestSuite() {
    delete server;
    server = nullptr;
  }

  // The server is checked first, since the steps after it and the tests need its root folder and
  // address.
  void SetUp() override {
    ASSERT_TRUE(server_.ok()) << server_.startError();
    // R is the server folder behind Valid() without an argument. The server outlives the single
    // test, so the folder may already be there, which create_directories accepts.
    std::filesystem::create_directories(server_.root() / "R");
    ASSERT_THAT(datastore::Open(storeFile()), IsOk());
    ASSERT_THAT(app::OpenSecrets(dir_.Join("sync.key")), IsOk());
  }
  // Stops what the test started and waits until no synchronisation of it is under way, so no
  // profile's thread outlives the test (or touches the folders it removes).
  void TearDown() override {
    if (Result<std::vector<app::profileStore>> stored = app::allProfiles(); stored.ok()) {
      for (app::profileStore& record : *stored) {
        // Adds identities that did not come from Create, such as those of records put straight
        // into the store or moved to another folder by update.
        ids_.insert(record.ID);
        EXPECT_THAT(record.deleteRecord(), IsOk());
      }
    }
    // Deleting a record stops its instance, but a synchronisation that had begun may still be
    // finishing, so the count of each identity has to reach zero.
    for (const std::string& id : ids_) {
      EXPECT_TRUE(Eventually([&] { return syncer::ProfileSyncCount(id) == 0; })) << id;
    }
    // The store closes last because the deletions above still need it.
    EXPECT_THAT(datastore::Close(), IsOk());
  }

  std::string storeFile() const { return dir_.Join("sync.ds"); }

  // Makes the folder as well as naming it, because makeProfile refuses a local root that does not
  // exist. Use dir_.Join alone for a path that should be missing.
  std::string folder(const std::string& name) const {
    std::filesystem::create_directories(dir_.path() / name);
    return dir_.Join(name);
  }

  // Carries a password and no token, so taking the password away leaves credentials without a
  // secret.
  app::client Credentials() const {
    return app::client{server_.baseUrl(), server_.user(), server_.password(), std::nullopt};
  }

  // The server folder of the profile over the local folder `name`: each has its own, since two
  // active profiles over one tree are refused.
  std::string remoteFolder(const std::string& name) const {
    // For example "local" gives /v1/file/R and "a" gives /v1/file/R-a. The folder is made directly
    // on the server's disk.
    const std::string folderName = name == "local" ? "R" : "R-" + name;
    std::filesystem::create_directories(server_.root() / folderName);
    return "/v1/file/" + folderName;
  }

  // Returns a record that passes the checks of makeProfile and is not saved yet. The tests then
  // spoil or change single fields of it. Fields not set here keep their defaults, and ID stays
  // empty until the profile is built.
  app::profileStore Valid(const std::string& localName = "local") const {
    app::profileStore record;
    record.Name = "photos";
    record.LocalPath = folder(localName);
    record.RemotePath = remoteFolder(localName);
    record.Active = true;
    record.Client = Credentials();
    return record;
  }

  // Puts the identity together as the program is expected to: local path, "_", server address,
  // server folder. With two names, IdOf("c", "b") is local folder c over server folder R-b, as
  // after a move of the local side alone.
  std::string IdOf(const std::string& localName, const std::string& remoteName = "") const {
    return dir_.Join(localName) + "_" + server_.baseUrl() +
           remoteFolder(remoteName.empty() ? localName : remoteName);
  }

  // Safe to call from several threads at once: the creation itself runs outside the lock so that
  // simultaneous ones really overlap, and the lock covers just the note of the new identity for
  // TearDown.
  Result<app::profileStore> Create(const app::profileStore& r) {
    Result<app::profileStore> saved =
        app::newProfile(r.Name, r.Direction, r.ConflictResolution, r.ConflictDurationSeconds,
                        r.Active, r.Ignore, r.LocalPath, r.RemotePath, r.Client);
    std::lock_guard lock(idsMu_);
    if (saved) ids_.insert(saved->ID);
    return saved;
  }

  // Null when no instance is in the table under this identity, be it switched off, paused or
  // deleted.
  std::shared_ptr<syncer::Profile> Instance(const std::string& id) {
    return app::StartedProfiles::Program().Instance(id);
  }

  static inline DevServerProcess* server = nullptr;
  std::mutex idsMu_;
  std::set<std::string> ids_;  // Guarded by idsMu_ while savers run.
  TempDir dir_;
  // Bound when the fixture object is built, which GoogleTest does after SetUpTestSuite, so the
  // pointer is already set.
  DevServerProcess& server_ = *server;
};

// Spoils a valid record in one way per row and compares the first complaint. The order shows where
// a record has several faults: the row with everything wrong must report the name, and a path with
// a NUL, which names no folder either, must report the character and not the missing folder.
TEST_F(ProfileStore, MakeProfileChecksInOrderAndStopsAtTheFirstFailure) {
  struct Row {
    const char* name;
    std::function<void(app::profileStore&)> change;
    std::string message;  // exact, or the start when it ends in ": "
  };
  // Two rows rest on numbers. 9,300,000,000 seconds are 9.3e18 nanoseconds, above the 9.22e18 that
  // a signed 64-bit count holds, so the range has to be checked before any conversion. The NUL
  // path passes its length, 5 + 1 + 1 = 7 bytes, because a plain literal would end at the NUL.
  const Row rows[] = {
      {"name of blanks", [](auto& r) { r.Name = "   "; },
       "No Name specified for this Sync Profile"},
      {"everything wrong at once",
       [](auto& r) {
         // A tab is a blank as well, so this name counts as missing.
         r.Name = "\t";
         r.LocalPath = "";
         r.Direction = 9;
         r.Client.reset();
       },
       "No Name specified for this Sync Profile"},
      {"local path of blanks", [](auto& r) { r.LocalPath = " "; }, "Local path not set"},
      {"remote path missing", [](auto& r) { r.RemotePath = ""; }, "Remote path not set"},
      {"direction 3", [](auto& r) { r.Direction = 3; }, "Invalid sync profile direction"},
      {"direction -1", [](auto& r) { r.Direction = -1; }, "Invalid sync profile direction"},
      {"conflict resolution 2", [](auto& r) { r.ConflictResolution = 2; },
       "Invalid sync profile conflict resolution"},
      {"conflict window below zero", [](auto& r) { r.ConflictDurationSeconds = -1; },
       "conflictDurationSeconds must be a whole number of seconds from 0 to 31536000 (one year)"},
      {"conflict window beyond what nanoseconds hold",
       [](auto& r) { r.ConflictDurationSeconds = 9'300'000'000; },
       "conflictDurationSeconds must be a whole number of seconds from 0 to 31536000 (one year)"},
      {"NUL in the local path", [](auto& r) { r.LocalPath += std::string("/Sync\0x", 7); },
       "localPath must not hold a NUL or other control character"},
      {"escape byte in the remote path", [](auto& r) { r.RemotePath += "\x1b"; },
       "remotePath must not hold a NUL or other control character"},
      {"relative local path", [](auto& r) { r.LocalPath = "Sync"; },
       "localPath must be an absolute path"},
      {"remote path outside the file tree", [](auto& r) { r.RemotePath = "/v1/properties/R"; },
       "remotePath must be a server folder under /v1/file/"},
      {"remote path that leads out of the file tree",
       [](auto& r) { r.RemotePath = "/v1/file/R/../../properties/R"; },
       "remotePath must be a server folder under /v1/file/"},
      {"unbalanced parenthesis after a good expression",
       [](auto& r) {
         // The first expression compiles and the second does not, so a check that stopped after
         // the first entry would miss it.
         r.Ignore = std::vector<std::string>{"\\.tmp$", "(abc"};
       },
       "Invalid Regular expression: "},
      {"local folder missing", [&](auto& r) { r.LocalPath += "/gone"; },
       "Local sync path does not exist!"},
      {"local root is a file",
       [&](auto& r) {
         WriteFile(dir_.path() / "plain.txt", "not a folder");
         r.LocalPath = dir_.Join("plain.txt");
       },
       "Local sync path is not a folder!"},
      {"no credentials", [](auto& r) { r.Client.reset(); }, kNoClient},
      {"no secret", [](auto& r) { r.Client->Password.reset(); }, kNoSecret},
      {"server unreachable", [](auto& r) { r.Client->URL = "http://127.0.0.1:1"; },
       "Error accessing the remote sync path: "},
      {"remote folder missing", [](auto& r) { r.RemotePath = "/v1/file/gone"; },
       "Remote sync path does not exist!"},
      {"remote root is a file",
       [&](auto& r) {
         // Written straight to the server's disk inside R, which exists, so the path is found and
         // fails for being a file.
         WriteFile(server_.root() / "R" / "plain.txt", "not a folder");
         r.RemotePath = "/v1/file/R/plain.txt";
       },
       "Remote sync path is not a folder!"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row begins from a fresh record, so the damage of one does not reach the next.
    app::profileStore record = Valid();
    row.change(record);
    Result<std::shared_ptr<syncer::Profile>> built = record.makeProfile();
    ASSERT_FALSE(built.ok());
    // A trailing ": " marks a message whose rest comes from a library or the system. Its start is
    // compared, and the length check then makes sure that a cause follows: "Invalid Regular
    // expression: " alone would fail.
    if (row.message.ends_with(": ")) {
      EXPECT_THAT(built.status().text(), StartsWith(row.message));
      EXPECT_GT(built.status().text().size(), row.message.size()) << "the cause is named";
    } else {
      EXPECT_EQ(built.status().text(), row.message);
    }
    EXPECT_EQ(record.ID, "") << "a record that fails keeps its identity";
  }
  // A root that cannot serve as one is told apart from every other failure, so the program
  // shows it as a missing folder (and looks for it again), never as an empty tree.
  app::profileStore noFolder = Valid();
  noFolder.LocalPath += "/gone";
  EXPECT_THAT(noFolder.makeProfile(), StatusIs(app::kLocalRootMissing));
  app::profileStore noServerFolder = Valid();
  noServerFolder.RemotePath = "/v1/file/gone";
  EXPECT_THAT(noServerFolder.makeProfile(), StatusIs(app::kServerRootMissing));
  // The superuser may read a folder whatever its permission bits say, so the case cannot be
  // produced when running as root.
  if (::geteuid() != 0) {
    app::profileStore unreadable = Valid("locked");
    std::filesystem::permissions(unreadable.LocalPath, std::filesystem::perms::none);
    Result<std::shared_ptr<syncer::Profile>> locked = unreadable.makeProfile();
    // The permissions come back before the result is looked at, so the temporary folder can be
    // removed whatever the expectations say.
    std::filesystem::permissions(unreadable.LocalPath, std::filesystem::perms::owner_all);
    EXPECT_THAT(locked, StatusIs(app::kLocalRootMissing));
    EXPECT_THAT(locked.status().text(), StartsWith("Error accessing the local sync path: "));
  }

  // The compiler's message, not the expression alone.
  app::profileStore bad = Valid();
  bad.Ignore = std::vector<std::string>{"(abc"};
  EXPECT_THAT(bad.makeProfile().status().text(), HasSubstr("missing )"));
}

TEST_F(ProfileStore, MakeProfileBuildsTheProfileAndSetsTheIdentity) {
  app::profileStore record = Valid();
  // Values other than those of a plain Valid() record are chosen, so a field that makeProfile
  // forgot to carry over would show.
  record.Direction = syncer::kToLocalOnly;
  record.ConflictResolution = syncer::kRenameOlder;
  record.ConflictDurationSeconds = 90;
  record.Ignore = std::vector<std::string>{"\\.tmp$", "(/\\.|^\\.{1}.+$)"};
  Result<std::shared_ptr<syncer::Profile>> built = record.makeProfile();
  ASSERT_THAT(built, IsOk());
  const syncer::Profile& p = **built;
  EXPECT_EQ(record.ID, IdOf("local"));
  EXPECT_EQ(p.ID(), record.ID);
  EXPECT_EQ(p.Name, "photos");
  EXPECT_EQ(p.Direction, syncer::kToLocalOnly);
  EXPECT_EQ(p.ConflictResolution, syncer::kRenameOlder);
  EXPECT_EQ(p.ConflictDuration, 90s);
  EXPECT_EQ(p.Ignore.size(), 2u);
  // draft.tmp is caught by the first expression. draft.txt passes both: it does not end in .tmp,
  // no slash in the path is followed by a dot, and the path itself does not begin with one.
  EXPECT_TRUE(p.ignore("/x/draft.tmp"));
  EXPECT_FALSE(p.ignore("/x/draft.txt"));
}

// An empty password gives way to a token when there is one, but is accepted as the secret when it
// stands alone. The error is kept for credentials in which both are absent, which is why absent
// and empty are separate rows.
TEST_F(ProfileStore, RemoteClientTakesThePasswordBeforeTheToken) {
  struct Row {
    const char* name;
    std::optional<std::string> password;
    std::optional<std::string> token;
    std::string secret;  // empty with `fails` for an error
    bool fails = false;
  };
  const Row rows[] = {
      {"both given", "pw", "tok", "pw"},
      {"empty password and a token", "", "tok", "tok"},
      {"token alone", std::nullopt, "tok", "tok"},
      {"empty password alone", "", std::nullopt, ""},
      {"both empty", "", "", ""},
      {"neither", std::nullopt, std::nullopt, "", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    app::client credentials{server_.baseUrl(), "someone", row.password, row.token};
    Result<std::shared_ptr<brinmoorclient::Client>> c = app::remoteClient(credentials);
    if (row.fails) {
      EXPECT_THAT(c, HasErrorText(kNoSecret));
    } else {
      // The user name and secrets are made up, and the client must still be built: choosing the
      // secret does not depend on the server accepting it.
      ASSERT_THAT(c, IsOk());
      EXPECT_EQ((*c)->pass(), row.secret);
      EXPECT_EQ((*c)->username(), "someone");
    }
  }
  // Three ways to lack an address or a user name, from no credentials at all to one missing field,
  // share a single message.
  EXPECT_THAT(app::remoteClient(std::nullopt), HasErrorText(kNoClient));
  EXPECT_THAT(app::remoteClient(app::client{std::nullopt, "u", "p", std::nullopt}),
              HasErrorText(kNoClient));
  EXPECT_THAT(app::remoteClient(app::client{server_.baseUrl(), std::nullopt, "p", std::nullopt}),
              HasErrorText(kNoClient));
}

TEST_F(ProfileStore, StoredSecretsAreProtectedAndReadBackPlain) {
  app::profileStore record = Valid();
  // A token beside the password, so the protection of both fields is seen in one record.
  record.Client->Token = "a-token-worth-keeping";
  Result<app::profileStore> saved = Create(record);
  ASSERT_THAT(saved, IsOk());

  // Reads the JSON as stored, below the layer that opens the secrets; app::getProfile would return
  // them plain.
  Result<std::string> raw = datastore::Get(datastore::kProfiles, saved->ID);
  ASSERT_THAT(raw, IsOk());
  nlohmann::json stored = nlohmann::json::parse(*raw);
  // The shape tells the two kinds apart: a protected secret is an object with the text under
  // "protected", a plain one is a bare string, as written further down.
  EXPECT_TRUE(stored["client"]["password"].is_object()) << *raw;
  EXPECT_TRUE(stored["client"]["password"]["protected"].is_string()) << *raw;
  EXPECT_EQ(raw->find(server_.password()), std::string::npos);
  EXPECT_EQ(raw->find("a-token-worth-keeping"), std::string::npos);
  // The file is closed before its bytes are read, so the search covers what the store leaves on
  // disk when it ends, not only the record's current JSON.
  ASSERT_THAT(datastore::Close(), IsOk());
  const std::string bytes = ReadFile(storeFile());
  EXPECT_EQ(bytes.find(server_.password()), std::string::npos) << "a password in the clear";
  EXPECT_EQ(bytes.find("a-token-worth-keeping"), std::string::npos) << "a token in the clear";
  // Opened again because the calls below and TearDown work on the open store.
  ASSERT_THAT(datastore::Open(storeFile()), IsOk());

  Result<app::profileStore> read = app::getProfile(saved->ID);
  ASSERT_THAT(read, IsOk());
  // Compares the whole record, so the secrets must come back plain and the other fields unchanged.
  EXPECT_EQ(*read, *saved);

  // Plain secrets of an older record are read as they stand; a damaged protected one is an
  // error, never a wrong secret.
  nlohmann::json plain = stored;
  plain["client"]["password"] = "plain words";
  // A null token reads as absent, not as an empty text.
  plain["client"]["token"] = nullptr;
  ASSERT_THAT(datastore::Put(datastore::kProfiles, "plain", plain.dump()), IsOk());
  Result<app::profileStore> older = app::getProfile("plain");
  ASSERT_THAT(older, IsOk());
  EXPECT_EQ(older->Client->Password, "plain words");
  EXPECT_EQ(older->Client->Token, std::nullopt);
  nlohmann::json damaged = stored;
  std::string sealed = damaged["client"]["password"]["protected"];
  // Swaps one character for another that base64 also allows, so the text still decodes and the
  // fault lies in the sealed bytes. The choice between A and B guarantees a real change even when
  // the character was already an A.
  sealed[4] = sealed[4] == 'A' ? 'B' : 'A';
  damaged["client"]["password"]["protected"] = sealed;
  ASSERT_THAT(datastore::Put(datastore::kProfiles, "damaged", damaged.dump()), IsOk());
  Result<app::profileStore> hurt = app::getProfile("damaged");
  ASSERT_THAT(hurt, IsOk());
  EXPECT_EQ(hurt->Client->Password, std::nullopt) << "a damaged secret is no secret at all";
  // The two secrets are sealed separately, so damage to one leaves the other readable.
  EXPECT_EQ(hurt->Client->Token, "a-token-worth-keeping");
  EXPECT_THAT(app::allProfiles(), IsOk()) << "one damaged secret must not hide every profile";

  // Another key opens none of them: the profile stays listed and asks for its secrets again.
  ASSERT_THAT(app::OpenSecrets(dir_.Join("other.key")), IsOk());
  // The record was sealed with the key opened in SetUp. Under the new key it must still load, with
  // both secrets absent instead of the load failing.
  Result<app::profileStore> foreign = app::getProfile(saved->ID);
  ASSERT_THAT(foreign, IsOk());
  EXPECT_EQ(foreign->Client->Password, std::nullopt);
  EXPECT_EQ(foreign->Client->Token, std::nullopt);
  // With both secrets gone, building stops at the credentials, and the message asks for a password
  // or a token.
  EXPECT_THAT(foreign->makeProfile(), HasErrorText(kNoSecret));
}

// Secrets that earlier versions of the program stored (standard base64 with padding of the
// sealed bytes, for each of the three paddings) open with the key they were sealed with, and
// what is stored now has the same form.
TEST_F(ProfileStore, SecretsStoredByEarlierVersionsAreReadBack) {
  // The length is passed so that no byte value could cut the key short; 32 is also the size that
  // the key file test below expects.
  const std::string earlierKey(
      "\xfe\x2d\xb2\xfb\xd2\x47\x19\x9b\xed\x88\xc5\x0b\x19\xad\xf0\x61\xe8\x7f\xf0\x5d\x3f"
      "\x45\xd6\x2c\xce\x9a\xff\xc3\x8d\xe4\x28\x87",
      32);
  struct Row {
    const char* name;
    std::string plain;
    std::string stored;
  };
  // The plain texts are 21, 22 and 17 bytes long, which leave 0, 1 and 2 when divided by three.
  // Base64 works on groups of three bytes, so the sealed forms end with each of the possible
  // paddings.
  const Row rows[] = {
      {"two padding characters", "a-token-worth-keeping",
       "CWNNAXu0gIG8YRuj9KxkEZiaEtAEYMJ/uawMreKmWekNh0nb+9++WJKHGC3WLwqfygpL7Y/i/3JUS6uHeQ=="},
      {"one padding character", "a-token-worth-keeping!",
       "45vvENKQ4FBJvv3FA9g2vdBExK71pUYZMexWE7m+EvTLuR+/rtjosVZRFtwlyup8NOS8iNMEMt7rei+l4a0="},
      {"no padding, UTF-8 and a colon", "p\xc3\xa4ss:w\xc3\xb6rd p\xc3\xa4ss",
       "6PQ71U8HAbIxIZE8hRJ6m1EZsvaqJHMbivaoxLhPP0NRiXdh7+v9pomMZc5sgiGYLbdQVP70NskK"},
  };
  // The file has to exist before OpenSecrets, which then takes the key in it instead of making a
  // new one.
  WriteFile(dir_.path() / "earlier.key", earlierKey);
  ASSERT_THAT(app::OpenSecrets(dir_.Join("earlier.key")), IsOk());
  // Serves as the template for the rows: a complete record whose password was sealed just now,
  // under the earlier key.
  Result<app::profileStore> saved = Create(Valid());
  ASSERT_THAT(saved, IsOk());
  Result<std::string> raw = datastore::Get(datastore::kProfiles, saved->ID);
  ASSERT_THAT(raw, IsOk());
  const nlohmann::json written = nlohmann::json::parse(*raw);
  const std::string now = written["client"]["password"]["protected"];
  // Padded base64 comes in groups of four characters. Together with the alphabet check, which has
  // + and / but not - and _, this pins the standard form.
  EXPECT_EQ(now.size() % 4, 0u) << now;
  EXPECT_EQ(
      now.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
      std::string::npos)
      << now;

  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    nlohmann::json earlier = written;
    // Only the token is replaced, so each read opens an old secret and a new one side by side.
    earlier["client"]["token"] = {{"protected", row.stored}};
    ASSERT_THAT(datastore::Put(datastore::kProfiles, "earlier", earlier.dump()), IsOk());
    Result<app::profileStore> read = app::getProfile("earlier");
    ASSERT_THAT(read, IsOk());
    EXPECT_EQ(read->Client->Token, row.plain);
    EXPECT_EQ(read->Client->Password, server_.password());
  }
  // The copy goes again, so TearDown finds just the saved profile.
  ASSERT_THAT(datastore::Delete(datastore::kProfiles, "earlier"), IsOk());
}

// Eight threads open a key file that does not exist yet. One key must come out of the race: if two
// openers each kept a key of their own, secrets sealed by one could not be opened by the other.
TEST_F(ProfileStore, TheKeyFileIsTheUsersAloneAndMadeOnce) {
  const std::string keyFile = dir_.Join("shared.key");
  // Starts with errors, so an opener that did not deliver a box is noticed below.
  std::vector<Result<std::shared_ptr<const platform::SecretBox>>> boxes(
      8, Status::Error("not opened"));
  std::vector<std::thread> openers;
  for (auto& box : boxes) {
    // box refers to the vector's element, so the capture stays valid after the loop step, and each
    // thread writes an element of its own without a lock.
    openers.emplace_back([&] { box = platform::SecretBox::Open(keyFile); });
  }
  for (std::thread& t : openers) t.join();
  struct stat info {};
  ASSERT_EQ(::stat(keyFile.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(info.st_size, 32);
  ASSERT_THAT(boxes[0], IsOk());
  Result<std::string> sealed = (*boxes[0])->Protect("secret");
  ASSERT_THAT(sealed, IsOk());
  // Equal texts must not give equal sealed forms, or the store file would show which profiles
  // share a password.
  EXPECT_NE(*(*boxes[0])->Protect("secret"), *sealed) << "every protection is fresh";
  for (auto& box : boxes) {
    ASSERT_THAT(box, IsOk());
    EXPECT_EQ(*(*box)->Unprotect(*sealed), "secret") << "all openers share one key";
  }
  std::string tampered = *sealed;
  // Flips the lowest bit of the last byte. One changed bit is enough to make the whole text
  // unreadable, instead of yielding a slightly different secret.
  tampered.back() ^= 1;
  EXPECT_THAT((*boxes[0])->Unprotect(tampered), StatusIs(platform::kSecretUnreadable));
  // Five bytes that were never sealed: the same error is expected, not a failure of another kind.
  EXPECT_THAT((*boxes[0])->Unprotect("short"), StatusIs(platform::kSecretUnreadable));

  WriteFile(dir_.Join("short.key"), "not a key");
  // Nine bytes are no key of 32, so opening fails instead of sealing secrets with something
  // shorter.
  EXPECT_FALSE(platform::SecretBox::Open(dir_.Join("short.key")).ok());
}

TEST_F(ProfileStore, StatusWordsFollowActiveAndTheSyncCount) {
  struct Row {
    bool active;
    int underWay;
    int count;
    const char* word;
  };
  // The word depends on two things: whether the profile is active, and whether the count is above
  // zero. Active gives Syncing or Synchronized, switched off gives Stopping or Stopped.
  const Row rows[] = {{true, 3, 3, "Syncing"},
                      {true, 0, 0, "Synchronized"},
                      {false, 1, 1, "Stopping"},
                      {false, 0, 0, "Stopped"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.word);
    app::profileStore record;
    // An identity per row keeps the counts apart. The record is not saved; status() works from its
    // fields and the count alone.
    record.ID = "status-" + std::string(row.word);
    record.Active = row.active;
    // Each guard raises the count for as long as it lives, so three of them stand for three
    // synchronisations under way. They go at the end of the row, after the status was taken.
    std::vector<std::unique_ptr<syncer::SyncCountGuard>> syncs;
    for (int i = 0; i < row.underWay; ++i) {
      syncs.push_back(std::make_unique<syncer::SyncCountGuard>(record.ID));
    }
    app::profileStore::SyncStatus status = record.status();
    EXPECT_EQ(status.count, row.count);
    EXPECT_EQ(status.word, row.word);
  }
}

TEST_F(ProfileStore, SavesReplaceTheInstanceStartedEarlier) {
  Result<app::profileStore> created = Create(Valid());
  ASSERT_THAT(created, IsOk());
  const std::string id = created->ID;
  std::shared_ptr<syncer::Profile> first = Instance(id);
  ASSERT_NE(first, nullptr);
  EXPECT_TRUE(Running(*first));

  // The paths stay the same, so the identity does too, and update replaces the instance under the
  // same key.
  app::profileStore renamed = *created;
  renamed.Name = "pictures";
  ASSERT_THAT(renamed.update(), IsOk());
  std::shared_ptr<syncer::Profile> second = Instance(id);
  ASSERT_NE(second, nullptr);
  EXPECT_NE(second, first);
  EXPECT_EQ(second->Name, "pictures");
  EXPECT_TRUE(Running(*second));
  // Two instances over the same folders would both carry out each change, so the earlier one has
  // to refuse work once the new one runs.
  EXPECT_FALSE(Running(*first)) << "the earlier instance still runs beside the new one";
  EXPECT_EQ(app::getProfile(id)->Name, "pictures");

  app::profileStore off = renamed;
  off.Active = false;
  ASSERT_THAT(off.update(), IsOk());
  // A switched-off profile keeps its record but has no instance in the table.
  EXPECT_EQ(Instance(id), nullptr);
  EXPECT_FALSE(Running(*second));
  EXPECT_FALSE(app::getProfile(id)->Active);
}

TEST_F(ProfileStore, AnotherIdentityRetiresTheOldOneUnlessItIsTaken) {
  Result<app::profileStore> a = Create(Valid("a"));
  Result<app::profileStore> b = Create(Valid("b"));
  ASSERT_THAT(a, IsOk());
  ASSERT_THAT(b, IsOk());
  std::shared_ptr<syncer::Profile> aInstance = Instance(a->ID);
  std::shared_ptr<syncer::Profile> bInstance = Instance(b->ID);

  // B moved onto A's two locations: a duplicate, and A runs on.
  app::profileStore onto = *b;
  onto.LocalPath = a->LocalPath;
  onto.RemotePath = a->RemotePath;
  // The refusal must come before anything is stopped, so both instances still take changes
  // afterwards.
  EXPECT_THAT(onto.update(), HasErrorText(kDuplicate));
  EXPECT_TRUE(Running(*aInstance));
  EXPECT_TRUE(Running(*bInstance));
  EXPECT_THAT(app::getProfile(b->ID), IsOk());

  // B moved to a folder of its own: its old record and instance go.
  app::profileStore moved = *b;
  moved.LocalPath = folder("c");
  ASSERT_THAT(moved.update(), IsOk());
  // update writes the new identity into the record it was called on. The server folder is still
  // that of b, hence the two names.
  EXPECT_EQ(moved.ID, IdOf("c", "b"));
  // First the old identity must be gone from the store, the table and the running instances, then
  // the new one must be there, with the uninvolved profile left running.
  EXPECT_THAT(app::getProfile(b->ID), StatusIs(datastore::kNotFound));
  EXPECT_EQ(Instance(b->ID), nullptr);
  EXPECT_FALSE(Running(*bInstance));
  ASSERT_NE(Instance(moved.ID), nullptr);
  EXPECT_TRUE(Running(*Instance(moved.ID)));
  EXPECT_TRUE(Running(*aInstance));
}

TEST_F(ProfileStore, DeleteStopsTheInstanceAlsoWhenTheFolderIsGone) {
  Result<app::profileStore> created = Create(Valid("doomed"));
  ASSERT_THAT(created, IsOk());
  // Kept here so that the instance can still be asked after the table has let go of it.
  std::shared_ptr<syncer::Profile> instance = Instance(created->ID);
  // The folder goes before the deletion, so a deletion that had to build the profile first would
  // fail with a missing root.
  std::filesystem::remove_all(created->LocalPath);

  Result<app::profileStore> stored = app::getProfile(created->ID);
  ASSERT_THAT(stored, IsOk());
  ASSERT_THAT(stored->deleteRecord(), IsOk());
  EXPECT_THAT(app::getProfile(created->ID), StatusIs(datastore::kNotFound));
  EXPECT_EQ(Instance(created->ID), nullptr);
  EXPECT_FALSE(Running(*instance));
}

TEST_F(ProfileStore, SimultaneousSavesOfOneIdentityLeaveOneInstance) {
  constexpr int kSavers = 6;
  std::vector<Result<app::profileStore>> created(kSavers, Status::Error("not run"));
  std::vector<std::thread> threads;
  for (int i = 0; i < kSavers; ++i) {
    // i is captured by value because the loop goes on changing it; each thread fills its own place
    // in the vector, so the results need no lock.
    threads.emplace_back([&, i] { created[i] = Create(Valid()); });
  }
  for (std::thread& t : threads) t.join();
  int successes = 0;
  for (const auto& c : created) {
    if (c.ok()) {
      ++successes;
    } else {
      EXPECT_THAT(c, HasErrorText(kDuplicate));
    }
  }
  // Checking for a duplicate and writing the record must act as one step. If two creations both
  // passed the check before either wrote, this would count two.
  EXPECT_EQ(successes, 1) << "one creation wins, the others are duplicates";

  const std::string id = IdOf("local");
  Result<app::profileStore> stored = app::getProfile(id);
  ASSERT_THAT(stored, IsOk());
  // The old threads are joined by now, which a std::thread must be before it is destroyed.
  threads.clear();
  std::vector<Status> updated(kSavers);
  for (int i = 0; i < kSavers; ++i) {
    threads.emplace_back([&, i] {
      // Every saver works on its own copy of the same stored record. The identity does not change,
      // so none of them is a duplicate and all must succeed.
      app::profileStore record = *stored;
      record.Name = "name " + std::to_string(i);
      updated[i] = record.update();
    });
  }
  for (std::thread& t : threads) t.join();
  for (const Status& s : updated) EXPECT_THAT(s, IsOk());
  std::shared_ptr<syncer::Profile> instance = Instance(id);
  ASSERT_NE(instance, nullptr);
  EXPECT_TRUE(Running(*instance));
  // Which name wins is left open. What counts is that the record and the running instance come
  // from the same save, which would break if one saver wrote last and another started last.
  EXPECT_EQ(instance->Name, app::getProfile(id)->Name) << "the record and the instance agree";
}

// Profiles over one tree created at the same moment: the check against the other active profiles
// and the write are one step, so one of them is let in and the other refused, never both.
TEST_F(ProfileStore, SimultaneousCreationsOverOneTreeLetOneIn) {
  constexpr int kRounds = 12;
  constexpr int kSavers = 4;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    const std::string outer = "race-" + std::to_string(round);
    std::vector<Result<app::profileStore>> created(kSavers, Status::Error("not run"));
    std::vector<std::thread> threads;
    for (int i = 0; i < kSavers; ++i) {
      // Each inside the one before; every one on a server folder of its own.
      std::string local = outer;
      for (int depth = 0; depth < i; ++depth) local += "/in";
      app::profileStore record = Valid(local);
      record.Name = "saver " + std::to_string(i);
      record.RemotePath = remoteFolder(outer + "-" + std::to_string(i));
      threads.emplace_back([&, i, record] { created[i] = Create(record); });
    }
    for (std::thread& t : threads) t.join();
    int successes = 0;
    for (const Result<app::profileStore>& c : created) {
      if (c.ok()) {
        ++successes;
      } else {
        EXPECT_THAT(c.status().text(), StartsWith("These folders overlap with the sync profile "));
      }
    }
    EXPECT_EQ(successes, 1) << "profiles over one tree would undo each other's changes";
    Result<std::vector<app::profileStore>> stored = app::allProfiles();
    ASSERT_THAT(stored, IsOk());
    for (app::profileStore& record : *stored) ASSERT_THAT(record.deleteRecord(), IsOk());
  }
}

// The program's side of a profile that cannot run: pauses, restarts and the user's word.
class Restarts : public ProfileStore {
 protected:
  // The profiles end first, under the periods the test chose; then the defaults return, since the
  // periods are shared by the whole process and would carry over into the next test.
  void TearDown() override {
    ProfileStore::TearDown();
    util::SetPeriods({});
  }

  // For a record that cannot be read, the error's text takes the place of the state word. It
  // matches none of the expected words, and shows up in the failure message.
  static app::ProfileState State(const std::string& id) {
    Result<app::profileStore> record = app::getProfile(id);
    if (!record) return app::ProfileState{record.status().text(), "", std::nullopt};
    return app::Restarts::Program().State(*record);
  }

  // Whether an instance other than `old` runs under `id` and the state says so.
  bool RunsAnew(const std::string& id, const std::shared_ptr<syncer::Profile>& old) {
    // Looked up once and held, so the comparisons and the question whether it runs concern the
    // same instance even if the table changes meanwhile.
    std::shared_ptr<syncer::Profile> now = Instance(id);
    return now && now != old && Running(*now) && State(id).word == app::kStateRunning;
  }

  // The texts of the activity log's newest page, oldest first.
  static std::vector<std::string> LogTexts() {
    std::vector<std::string> texts;
    if (Result<std::vector<log::Entry>> page = log::Get("", 0); page.ok()) {
      // The page comes newest first, so it is walked backwards.
      for (auto it = page->rbegin(); it != page->rend(); ++it) texts.push_back(it->Log);
    }
    return texts;
  }

  static std::string LastLog() {
    std::vector<std::string> texts = LogTexts();
    return texts.empty() ? std::string() : texts.back();
  }

  static long Count(const std::vector<std::string>& texts, const std::string& text) {
    return std::count(texts.begin(), texts.end(), text);
  }

  // Stores `record` switched on without the check against the other active profiles, as an
  // older program did: saved switched off (a paused profile may overlap), then switched on
  // behind the store's back.
  Result<app::profileStore> StoreUnchecked(app::profileStore record) {
    record.Active = false;
    Result<app::profileStore> created = Create(record);
    if (!created) return created;
    Result<std::string> raw = datastore::Get(datastore::kProfiles, created->ID);
    if (!raw) return raw.status();
    nlohmann::json on = nlohmann::json::parse(*raw);
    on["active"] = true;
    if (Status s = datastore::Put(datastore::kProfiles, created->ID, on.dump()); !s.ok()) {
      return s;
    }
    created->Active = true;
    return created;
  }

  // Why a profile over the tree of `name` waits.
  static std::string OverlapsWith(const std::string& name) {
    return "These folders overlap with the sync profile " + name +
           ": two profiles syncing one tree would undo each other's changes";
  }
};

TEST_F(Restarts, AMissingFolderStopsTheProfileUntilTheFolderIsBackAndRetriesLogOnce) {
  util::SetPeriods({.firstRestart = 1h});
  Result<app::profileStore> created = Create(Valid("gone"));
  ASSERT_THAT(created, IsOk());
  const std::string id = created->ID;
  std::shared_ptr<syncer::Profile> first = Instance(id);
  ASSERT_NE(first, nullptr);
  ASSERT_TRUE(first->OnPause) << "every profile the program builds has its pause handler";
  EXPECT_EQ(State(id).word, app::kStateRunning);

  first->OnPause(first, syncer::PauseReason::kLocalFolderMissing, "The local folder is gone");
  EXPECT_EQ(State(id).word, app::kStateLocalFolderMissing) << "said from the moment it is asked";
  // The restart is planned once the instance has stopped.
  ASSERT_TRUE(Eventually([&] { return State(id).nextTry.has_value(); }));
  EXPECT_EQ(State(id).word, app::kStateLocalFolderMissing);
  EXPECT_EQ(State(id).detail, "The local folder is gone");
  ASSERT_TRUE(State(id).nextTry.has_value());
  EXPECT_GT(*State(id).nextTry, base::Now() + 30min) << "the first wait is the one set";
  EXPECT_FALSE(Running(*first)) << "the paused instance still takes changes";
  EXPECT_EQ(Instance(id), nullptr);

  // Only once the instance is stopped does the folder go (a running one could make it again).
  // Six tries then span more than a second, so a log entry per try would show (entries of one
  // type within one second replace each other).
  std::filesystem::remove_all(created->LocalPath);
  util::SetPeriods({.firstRestart = 20ms});
  app::Restarts::Program().Wake(id);
  std::set<base::Time> tries;
  ASSERT_TRUE(Eventually([&] {
    app::ProfileState state = State(id);
    if (state.word == app::kStateLocalFolderMissing && state.nextTry) tries.insert(*state.nextTry);
    return tries.size() >= 6;
  })) << State(id).word;
  EXPECT_EQ(Instance(id), nullptr);
  EXPECT_EQ(State(id).detail, "Local sync path does not exist!");
  EXPECT_EQ(Count(LogTexts(), "Error starting profile: Local sync path does not exist!"), 1)
      << "the same error, retried, floods the log";

  std::filesystem::create_directories(created->LocalPath);
  ASSERT_TRUE(Eventually([&] { return RunsAnew(id, first); })) << State(id).word;
  EXPECT_EQ(State(id).nextTry, std::nullopt);
  // Written just after the instance starts.
  EXPECT_TRUE(Eventually([] { return LastLog() == "Sync profile photos started"; })) << LastLog();
}

TEST_F(Restarts, ASaveStartsAPausedProfileAtOnce) {
  util::SetPeriods({.firstRestart = 1h});
  Result<app::profileStore> created = Create(Valid("away"));
  ASSERT_THAT(created, IsOk());
  const std::string id = created->ID;
  std::shared_ptr<syncer::Profile> first = Instance(id);
  ASSERT_NE(first, nullptr);
  first->OnPause(first, syncer::PauseReason::kServerFolderMissing, "The server folder is gone");
  EXPECT_EQ(State(id).word, app::kStateServerFolderMissing) << "said from the moment it is asked";
  ASSERT_TRUE(Eventually([&] { return State(id).nextTry.has_value(); }));
  app::ProfileState paused = State(id);
  EXPECT_EQ(paused.word, app::kStateServerFolderMissing);
  EXPECT_EQ(paused.detail, "The server folder is gone");
  ASSERT_TRUE(paused.nextTry.has_value());
  EXPECT_GT(*paused.nextTry, base::Now() + 30min) << "the first wait is the one set";

  // Two saves at once: one instance, at once, and nothing left pending.
  std::vector<Status> saved(2);
  std::vector<std::thread> savers;
  for (Status& s : saved) {
    savers.emplace_back([&] {
      app::profileStore record = *created;
      s = record.update();
    });
  }
  for (std::thread& t : savers) t.join();
  for (const Status& s : saved) EXPECT_THAT(s, IsOk());
  EXPECT_TRUE(RunsAnew(id, first)) << State(id).word;
  EXPECT_EQ(State(id).nextTry, std::nullopt);
}

TEST_F(Restarts, ADeleteOrASwitchOffCancelsThePendingRestart) {
  // Short enough to wait for, and long enough to fit the deletion and the switch-off in before the
  // restarts come due.
  util::SetPeriods({.firstRestart = 300ms});
  Result<app::profileStore> deleted = Create(Valid("deleted"));
  Result<app::profileStore> switchedOff = Create(Valid("off"));
  Result<app::profileStore> witness = Create(Valid("witness"));
  ASSERT_THAT(deleted, IsOk());
  ASSERT_THAT(switchedOff, IsOk());
  ASSERT_THAT(witness, IsOk());
  for (const app::profileStore* record : {&*deleted, &*switchedOff}) {
    std::shared_ptr<syncer::Profile> instance = Instance(record->ID);
    ASSERT_NE(instance, nullptr);
    // The folder is still there, so the pending restart would succeed.
    instance->OnPause(instance, syncer::PauseReason::kLocalFolderMissing, "gone for a moment");
    ASSERT_TRUE(Eventually([&] { return State(record->ID).nextTry.has_value(); }));
  }
  ASSERT_THAT(app::getProfile(deleted->ID)->deleteRecord(), IsOk());
  app::profileStore off = *switchedOff;
  off.Active = false;
  ASSERT_THAT(off.update(), IsOk());
  // Switched off by the user outranks paused: the missing folder is no longer the state shown.
  EXPECT_EQ(State(switchedOff->ID).word, app::kStateInactive);

  // The witness pauses after both and waits as long: once it runs again, the restarts of the
  // other two were due before.
  std::shared_ptr<syncer::Profile> witnessFirst = Instance(witness->ID);
  witnessFirst->OnPause(witnessFirst, syncer::PauseReason::kLocalFolderMissing, "gone");
  // Waiting for the witness replaces a fixed sleep, so the checks below come late enough on a slow
  // machine too.
  ASSERT_TRUE(Eventually([&] { return RunsAnew(witness->ID, witnessFirst); }));
  EXPECT_EQ(Instance(deleted->ID), nullptr) << "a deleted profile started again";
  EXPECT_EQ(Instance(switchedOff->ID), nullptr) << "a switched-off profile started again";
  EXPECT_EQ(State(switchedOff->ID).word, app::kStateInactive);
  EXPECT_THAT(app::getProfile(deleted->ID), StatusIs(datastore::kNotFound));
}

TEST_F(Restarts, AProfileIsSwitchedOffAlsoWhileItsFolderIsGone) {
  util::SetPeriods({.firstRestart = 1h});
  std::filesystem::create_directories(server_.root() / "S");
  app::profileStore serverSide = Valid("server-side");
  // Points the record at S instead of the folder Valid made for it, so that S can be removed
  // without touching another profile.
  serverSide.RemotePath = "/v1/file/S";
  Result<app::profileStore> local = Create(Valid("local-side"));
  Result<app::profileStore> remote = Create(serverSide);
  ASSERT_THAT(local, IsOk());
  ASSERT_THAT(remote, IsOk());
  // Paused before the folders go, so no running instance can make them again.
  for (const app::profileStore* record : {&*local, &*remote}) {
    std::shared_ptr<syncer::Profile> instance = Instance(record->ID);
    ASSERT_NE(instance, nullptr);
    // Both get the same reason here, since the pause just has to stop the instance; which root is
    // missing is found out later by update.
    instance->OnPause(instance, syncer::PauseReason::kLocalFolderMissing, "gone");
    ASSERT_TRUE(Eventually([&] { return State(record->ID).nextTry.has_value(); }));
  }
  std::filesystem::remove_all(local->LocalPath);
  std::filesystem::remove_all(server_.root() / "S");
  for (const app::profileStore* record : {&*local, &*remote}) {
    SCOPED_TRACE(record->LocalPath);

    app::profileStore on = *record;
    on.Name = "renamed";
    // Saving an active profile builds it, and building needs both roots. The error tells which
    // side is missing.
    EXPECT_THAT(on.update(),
                StatusIs(record == &*local ? app::kLocalRootMissing : app::kServerRootMissing))
        << "a profile to run must be built";
    app::profileStore elsewhere = *record;
    elsewhere.Active = false;
    // The path is only named, not created. Both records must report the local root, also the one
    // whose server folder is gone, so the local side is looked at first.
    elsewhere.LocalPath = dir_.Join("nowhere");
    EXPECT_THAT(elsewhere.update(), StatusIs(app::kLocalRootMissing))
        << "another identity must be built";
    // Neither refused save may have touched the stored record.
    EXPECT_EQ(app::getProfile(record->ID)->LocalPath, record->LocalPath);

    app::profileStore off = *record;
    off.Active = false;
    off.Name = "off";
    // Same identity and inactive: nothing will run, so nothing has to be built, and the save works
    // without the folder. The new name shows that the other fields are saved along with the
    // switch.
    ASSERT_THAT(off.update(), IsOk());
    Result<app::profileStore> stored = app::getProfile(record->ID);
    ASSERT_THAT(stored, IsOk());
    EXPECT_FALSE(stored->Active);
    EXPECT_EQ(stored->Name, "off");
    EXPECT_EQ(State(record->ID).word, app::kStateInactive);
    EXPECT_EQ(State(record->ID).nextTry, std::nullopt);
    EXPECT_EQ(Instance(record->ID), nullptr);
  }
}

TEST_F(Restarts, ABurstOfDeletionsWaitsForTheUsersWordAndStartsWithIt) {
  util::SetPeriods({.firstRestart = 50ms});
  Result<app::profileStore> created = Create(Valid());
  ASSERT_THAT(created, IsOk());
  const std::string id = created->ID;
  std::shared_ptr<syncer::Profile> first = Instance(id);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->Deletions, syncer::DeletionMode::kAsk);
  EXPECT_THAT(app::Restarts::Program().Confirm(id, syncer::DeletionMode::kGoOn),
              StatusIs(app::kNotAwaiting));

  const std::string detail = "30 of 40 files were deleted on this computer";
  first->OnPause(first, syncer::PauseReason::kMassDeletion, detail);
  EXPECT_EQ(State(id).word, app::kStateAwaitingConfirmation) << "said from the moment it is asked";
  EXPECT_EQ(State(id).detail, detail);
  // Written once the instance has stopped.
  ASSERT_TRUE(Eventually([&] { return LastLog() == "Sync profile photos paused: " + detail; }))
      << LastLog();
  EXPECT_EQ(State(id).word, app::kStateAwaitingConfirmation);
  EXPECT_EQ(State(id).detail, detail);
  EXPECT_EQ(State(id).nextTry, std::nullopt) << "only the user restarts it";
  EXPECT_FALSE(Running(*first));
  EXPECT_EQ(Instance(id), nullptr);

  ASSERT_THAT(app::Restarts::Program().Confirm(id, syncer::DeletionMode::kRestore), IsOk());
  ASSERT_TRUE(Eventually([&] { return RunsAnew(id, first); })) << State(id).word;
  std::shared_ptr<syncer::Profile> restoring = Instance(id);
  EXPECT_EQ(restoring->Deletions, syncer::DeletionMode::kRestore);
  EXPECT_THAT(app::Restarts::Program().Confirm(id, syncer::DeletionMode::kGoOn),
              StatusIs(app::kNotAwaiting));

  // A pause of the instance stopped before changes nothing; the next pause of the running one
  // asks again, with no answer carried over. The page may answer as soon as it reads the word,
  // while the instance still stops: the answer is taken all the same.
  first->OnPause(first, syncer::PauseReason::kMassDeletion, "late");
  restoring->OnPause(restoring, syncer::PauseReason::kMassDeletion, "again");
  EXPECT_EQ(State(id).word, app::kStateAwaitingConfirmation);
  EXPECT_EQ(State(id).detail, "again");
  ASSERT_THAT(app::Restarts::Program().Confirm(id, syncer::DeletionMode::kGoOn), IsOk());
  EXPECT_THAT(app::Restarts::Program().Confirm(id, syncer::DeletionMode::kRestore),
              StatusIs(app::kNotAwaiting))
      << "one answer per pause";
  ASSERT_TRUE(Eventually([&] { return RunsAnew(id, restoring); }));
  EXPECT_EQ(Instance(id)->Deletions, syncer::DeletionMode::kGoOn);
}

// A store written before saves were checked for overlaps may hold two active profiles over one
// tree. At start the first of them (in the store's order) runs; the other does not, and says
// why, naming the first; both records stay as they were.
TEST_F(Restarts, OfTwoStoredProfilesOverOneTreeOnlyTheFirstRuns) {
  util::SetPeriods({.firstRestart = 1h});
  std::filesystem::create_directories(server_.root() / "R-shared-c" / "sub");
  struct Row {
    const char* name;
    std::string local[2];
    std::string remote[2];
  } rows[] = {
      {"local folder inside the other's",
       {"nest-a", "nest-a/inner"},
       {"/v1/file/R-a", "/v1/file/R-b"}},
      {"one server folder", {"same-a", "same-b"}, {"/v1/file/R-shared-b", "/v1/file/R-shared-b/"}},
      {"server folder inside the other's",
       {"deep-a", "deep-b"},
       {"/v1/file/R-shared-c/sub", "/v1/file/R-shared-c"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::string> ids;
    for (int i = 0; i < 2; ++i) {
      app::profileStore record = Valid();
      record.Name = i == 0 ? "one" : "two";
      record.LocalPath = folder(row.local[i]);
      record.RemotePath = row.remote[i];
      std::filesystem::create_directories(
          server_.root() / std::filesystem::path(row.remote[i]).lexically_relative("/v1/file"));
      // A paused profile may overlap: the second is stored switched off, the first then too.
      record.Active = false;
      Result<app::profileStore> created = Create(record);
      ASSERT_THAT(created, IsOk());
      ids.push_back(created->ID);
    }
    // Both switched on behind the store's back, as an older program left them.
    std::vector<std::string> before;
    for (const std::string& id : ids) {
      Result<std::string> raw = datastore::Get(datastore::kProfiles, id);
      ASSERT_THAT(raw, IsOk());
      nlohmann::json record = nlohmann::json::parse(*raw);
      record["active"] = true;
      ASSERT_THAT(datastore::Put(datastore::kProfiles, id, record.dump()), IsOk());
      before.push_back(*datastore::Get(datastore::kProfiles, id));
    }
    Result<std::vector<app::profileStore>> stored = app::allProfiles();
    ASSERT_THAT(stored, IsOk());
    app::Restarts::Program().StartStored(*stored);

    std::vector<app::profileStore> pair;
    for (const app::profileStore& record : *stored) {
      if (std::find(ids.begin(), ids.end(), record.ID) != ids.end()) pair.push_back(record);
    }
    ASSERT_EQ(pair.size(), 2u);
    const app::profileStore& first = pair[0];
    const app::profileStore& second = pair[1];
    ASSERT_TRUE(Eventually([&] { return RunsAnew(first.ID, nullptr); })) << State(first.ID).word;
    ASSERT_TRUE(Eventually([&] { return State(second.ID).nextTry.has_value(); }))
        << State(second.ID).word;
    app::ProfileState refused = State(second.ID);
    EXPECT_EQ(refused.word, app::kStateRetrying);
    EXPECT_EQ(refused.detail,
              "These folders overlap with the sync profile " + first.Name +
                  ": two profiles syncing one tree would undo each other's changes");
    EXPECT_EQ(Instance(second.ID), nullptr);
    EXPECT_TRUE(Eventually([&] {
      return Count(LogTexts(), "Error starting profile: " + refused.detail) == 1;
    })) << LastLog();
    for (std::size_t i = 0; i < ids.size(); ++i) {
      EXPECT_EQ(*datastore::Get(datastore::kProfiles, ids[i]), before[i]) << "a record was changed";
    }
    for (const std::string& id : ids) ASSERT_THAT(app::getProfile(id)->deleteRecord(), IsOk());
  }
}

// Three stored profiles A, B, C in the store's order, where A overlaps B and B overlaps C but A
// and C are apart. B waits for whatever runs over its tree: first A; C runs, since B does not;
// once A is paused B waits for C, which keeps its place also while it pauses itself for the
// user's word; only once C is paused does B run. Never do two overlapping profiles run at once.
TEST_F(Restarts, OfThreeStoredProfilesChainedByOverlapsTheMiddleOneWaitsForWhatRuns) {
  util::SetPeriods({.firstRestart = 1h});
  struct Row {
    const char* name;
    std::string local[3];
    std::string remote[3];
  } rows[] = {
      {"nested local folders, then one server folder",
       {"one/in", "one", "two"},
       {"R-one", "R-two", "R-two"}},
      {"one server folder, then nested local folders", {"p", "q/in", "q"}, {"R-p", "R-p", "R-q"}},
      {"server folders inside the middle one's", {"r1", "r2", "r3"}, {"R-r/x", "R-r", "R-r/y"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const char* const names[] = {"A", "B", "C"};
    std::vector<app::profileStore> records;
    for (int i = 0; i < 3; ++i) {
      app::profileStore record = Valid();
      record.Name = names[i];
      record.LocalPath = folder(row.local[i]);
      record.RemotePath = "/v1/file/" + row.remote[i];
      std::filesystem::create_directories(server_.root() / row.remote[i]);
      Result<app::profileStore> stored = StoreUnchecked(record);
      ASSERT_THAT(stored, IsOk());
      records.push_back(*stored);
    }
    const app::profileStore& a = records[0];
    const app::profileStore& b = records[1];
    const app::profileStore& c = records[2];
    Result<std::vector<app::profileStore>> stored = app::allProfiles();
    ASSERT_THAT(stored, IsOk());
    std::vector<std::string> order;
    for (const app::profileStore& record : *stored) order.push_back(record.ID);
    ASSERT_EQ(order, (std::vector<std::string>{a.ID, b.ID, c.ID})) << "the store's order";
    std::vector<std::string> before;
    for (const app::profileStore& record : records) {
      before.push_back(*datastore::Get(datastore::kProfiles, record.ID));
    }

    // B is held back by A alone; C, overlapping only B, runs beside A.
    app::Restarts::Program().StartStored(*stored);
    ASSERT_TRUE(Eventually([&] { return RunsAnew(a.ID, nullptr); })) << State(a.ID).word;
    ASSERT_TRUE(Eventually([&] { return RunsAnew(c.ID, nullptr); }))
        << State(c.ID).word << ": " << State(c.ID).detail;
    ASSERT_TRUE(Eventually([&] { return State(b.ID).nextTry.has_value(); })) << State(b.ID).word;
    EXPECT_EQ(State(b.ID).word, app::kStateRetrying);
    EXPECT_EQ(State(b.ID).detail, OverlapsWith("A"));
    EXPECT_EQ(Instance(b.ID), nullptr);
    for (std::size_t i = 0; i < records.size(); ++i) {
      EXPECT_EQ(*datastore::Get(datastore::kProfiles, records[i].ID), before[i])
          << "a record was changed";
    }

    // A paused: B now waits for C, which goes on as it was.
    const std::shared_ptr<syncer::Profile> cFirst = Instance(c.ID);
    app::profileStore aOff = a;
    aOff.Active = false;
    ASSERT_THAT(aOff.update(), IsOk());
    ASSERT_TRUE(Eventually([&] {
      return State(b.ID).detail == OverlapsWith("C") && State(b.ID).nextTry.has_value();
    })) << State(b.ID).detail;
    EXPECT_EQ(Instance(b.ID), nullptr);
    EXPECT_EQ(Instance(c.ID), cFirst) << "a running profile was stopped for a waiting one";

    // C pauses itself for the user's word and keeps its place: B, tried again when A is
    // deleted, still waits for C.
    cFirst->OnPause(cFirst, syncer::PauseReason::kMassDeletion, "3 of 4 files were deleted");
    ASSERT_TRUE(Eventually([&] { return Instance(c.ID) == nullptr; }));
    const std::optional<base::Time> waitingSince = State(b.ID).nextTry;
    ASSERT_THAT(app::getProfile(a.ID)->deleteRecord(), IsOk());
    ASSERT_TRUE(Eventually([&] {
      const std::optional<base::Time> next = State(b.ID).nextTry;
      return Instance(b.ID) != nullptr || (next.has_value() && *next > *waitingSince);
    })) << "B was not tried again after a delete";
    EXPECT_EQ(Instance(b.ID), nullptr) << "a profile took the tree of one waiting for the user";
    EXPECT_EQ(State(b.ID).detail, OverlapsWith("C"));
    ASSERT_THAT(app::Restarts::Program().Confirm(c.ID, syncer::DeletionMode::kGoOn), IsOk());
    ASSERT_TRUE(Eventually([&] { return RunsAnew(c.ID, cFirst); })) << State(c.ID).word;
    EXPECT_EQ(Instance(b.ID), nullptr);

    // C paused: B runs, and C cannot be resumed over it.
    app::profileStore cOff = c;
    cOff.Active = false;
    ASSERT_THAT(cOff.update(), IsOk());
    ASSERT_TRUE(Eventually([&] { return RunsAnew(b.ID, nullptr); }))
        << State(b.ID).word << ": " << State(b.ID).detail;
    EXPECT_EQ(Instance(c.ID), nullptr);
    app::profileStore cOn = c;
    Status resumed = cOn.update();
    EXPECT_THAT(resumed, StatusIs(kInvalidInput));
    EXPECT_EQ(resumed.text(), OverlapsWith("B"));
    EXPECT_EQ(Instance(c.ID), nullptr);
    EXPECT_TRUE(RunsAnew(b.ID, nullptr));

    for (const app::profileStore& record : records) {
      if (Result<app::profileStore> left = app::getProfile(record.ID); left.ok()) {
        ASSERT_THAT(left->deleteRecord(), IsOk());
      }
    }
  }
}

// Of two stored profiles over one tree, the one that runs keeps the tree while it has paused
// itself for the user's word; once the user pauses, deletes or moves it, the other runs at once
// (no wait is due within the test).
TEST_F(Restarts, AProfileThatPausedItselfLetsGoOfItsTreeWhenTheUserPausesDeletesOrMovesIt) {
  util::SetPeriods({.firstRestart = 1h});
  enum class Action { kPause, kDelete, kMove };
  struct Row {
    const char* name;
    Action action;
  } rows[] = {
      {"paused", Action::kPause},
      {"deleted", Action::kDelete},
      {"moved", Action::kMove},
  };
  const std::string detail = "5 of 6 files were deleted on this computer";
  int round = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string tree = "shared-" + std::to_string(round++);
    for (const char* name : {"outer", "inner"}) {
      app::profileStore record = Valid(name == std::string("outer") ? tree : tree + "/in");
      record.Name = name;
      ASSERT_THAT(StoreUnchecked(record), IsOk());
    }
    Result<std::vector<app::profileStore>> stored = app::allProfiles();
    ASSERT_THAT(stored, IsOk());
    ASSERT_EQ(stored->size(), 2u);
    const app::profileStore holder = (*stored)[0];
    const app::profileStore waiting = (*stored)[1];
    app::Restarts::Program().StartStored(*stored);
    ASSERT_TRUE(Eventually([&] { return RunsAnew(holder.ID, nullptr); })) << State(holder.ID).word;
    ASSERT_TRUE(Eventually([&] { return State(waiting.ID).nextTry.has_value(); }));
    EXPECT_EQ(State(waiting.ID).detail, OverlapsWith(holder.Name));

    const std::shared_ptr<syncer::Profile> first = Instance(holder.ID);
    first->OnPause(first, syncer::PauseReason::kMassDeletion, detail);
    // Written once the stop is done.
    ASSERT_TRUE(Eventually([&] {
      return LastLog() == "Sync profile " + holder.Name + " paused: " + detail;
    })) << LastLog();
    // A save elsewhere tries the waiting one again: the tree is still the paused one's.
    const std::optional<base::Time> before = State(waiting.ID).nextTry;
    ASSERT_THAT(Create(Valid("elsewhere-" + tree)), IsOk());
    ASSERT_TRUE(Eventually([&] {
      const std::optional<base::Time> next = State(waiting.ID).nextTry;
      return Instance(waiting.ID) != nullptr || (next && *next > *before);
    })) << "not tried again after a save";
    EXPECT_EQ(Instance(waiting.ID), nullptr) << "took the tree of a profile paused for a while";
    EXPECT_EQ(State(waiting.ID).detail, OverlapsWith(holder.Name));

    app::profileStore changed = holder;
    switch (row.action) {
      case Action::kPause:
        changed.Active = false;
        ASSERT_THAT(changed.update(), IsOk());
        break;
      case Action::kDelete:
        ASSERT_THAT(changed.deleteRecord(), IsOk());
        break;
      case Action::kMove:
        changed.LocalPath = folder("moved-" + tree);
        changed.RemotePath = remoteFolder("moved-" + tree);
        ASSERT_THAT(changed.update(), IsOk());
        break;
    }
    ASSERT_TRUE(Eventually([&] { return RunsAnew(waiting.ID, nullptr); }))
        << State(waiting.ID).word << ": " << State(waiting.ID).detail;
    if (row.action == Action::kMove) {
      EXPECT_TRUE(Eventually([&] { return RunsAnew(changed.ID, first); }))
          << "the moved profile, apart from the other now, runs beside it";
    }

    Result<std::vector<app::profileStore>> left = app::allProfiles();
    ASSERT_THAT(left, IsOk());
    for (app::profileStore& record : *left) ASSERT_THAT(record.deleteRecord(), IsOk());
  }
}

// The table itself, with in-memory profiles whose every instance can be asked.
class StartedTable : public ::testing::Test {
 protected:
  // A profile's first synchronisation runs on a thread of its own that holds the profile; the
  // test lets every profile go only after that thread has, so none outlives the test.
  void TearDown() override {
    // The table goes first because it holds instances too; with it gone, a count of one means that
    // made_ is the last holder.
    owned_.reset();
    std::lock_guard lock(mu_);
    for (const auto& p : made_) EXPECT_TRUE(Eventually([&] { return p.use_count() == 1; }));
    made_.clear();
  }

  // Builds a profile without store or server: just a name and the roots of two in-memory trees.
  // Each one is noted in made_, under the lock because several threads call this at once.
  std::shared_ptr<syncer::Profile> Make(const std::string& name) {
    auto p = std::make_shared<syncer::Profile>();
    p->Name = name;
    p->Local = local_->Entry("");
    p->Remote = remote_->Entry("");
    std::lock_guard lock(mu_);
    made_.push_back(p);
    return p;
  }

  // Hands out a copy, so the caller can go through the profiles without holding the lock.
  std::vector<std::shared_ptr<syncer::Profile>> Made() {
    std::lock_guard lock(mu_);
    return made_;
  }

  std::shared_ptr<FakeTree> local_ = FakeTree::Make("local", "/home/u/docs");
  std::shared_ptr<FakeTree> remote_ = FakeTree::Make("remote", "http://server/v1/file/docs");
  std::unique_ptr<app::StartedProfiles> owned_ = std::make_unique<app::StartedProfiles>();
  // Refers into owned_, so it must not be used once TearDown has reset that.
  app::StartedProfiles& table_ = *owned_;
  // The table takes an identity as a plain text, so it needs no record behind it.
  const std::string id_ = "/home/u/docs_http://server/v1/file/docs";

 private:
  std::mutex mu_;
  std::vector<std::shared_ptr<syncer::Profile>> made_;  // Guarded by mu_.
};

TEST_F(StartedTable, ConcurrentChangesOfOneIdentityLeaveExactlyOneRunning) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 5;
  std::atomic<int> commits{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        // Gives 8 * 5 = 40 different names: thread 0 makes p0 to p4, thread 7 makes p35 to p39.
        std::shared_ptr<syncer::Profile> p = Make("p" + std::to_string(t * kRounds + round));
        app::StartedProfiles::Change change = table_.Begin({id_});
        // Begin hands over the instances it took out, and stopping them is the caller's task. It
        // has to be done before Finish, which may start the new one.
        for (const auto& earlier : change.earlier()) (void)earlier->Stop();
        (void)p->Stop();
        EXPECT_THAT(table_.Finish(
                        change, [&](bool) { return ++commits, Status(); }, p),
                    IsOk());
      }
    });
  }
  for (std::thread& t : threads) t.join();
  int running = 0;
  // Counts over all 40 profiles and not just the one in the table, since an instance that was lost
  // while still running would not be found there.
  for (const auto& p : Made()) running += Running(*p) ? 1 : 0;
  EXPECT_EQ(running, 1);
  ASSERT_NE(table_.Instance(id_), nullptr);
  EXPECT_TRUE(Running(*table_.Instance(id_)));
  EXPECT_GE(commits.load(), 1);
}

TEST_F(StartedTable, ALaterCommitStandsAndStartsOnceNoChangeIsStopping) {
  std::shared_ptr<syncer::Profile> older = Make("older");
  std::shared_ptr<syncer::Profile> newer = Make("newer");
  // The order of Begin decides which change is the later one, not the order of Finish, which is
  // reversed below.
  app::StartedProfiles::Change first = table_.Begin({id_});
  app::StartedProfiles::Change second = table_.Begin({id_});
  std::vector<std::string> written;
  auto commit = [&](const char* name) {
    // Records when each commit runs and whether the table says that a later change has already
    // been committed.
    return [&written, name](bool overtaken) {
      written.push_back(std::string(name) + (overtaken ? " overtaken" : ""));
      return Status();
    };
  };
  // The commit itself runs at once, but the start is held back while the first change is open,
  // since its owner may still be stopping instances of this identity.
  ASSERT_THAT(table_.Finish(second, commit("newer"), newer), IsOk());
  EXPECT_FALSE(Running(*newer)) << "started while an earlier change may still stop the identity";
  ASSERT_THAT(table_.Finish(first, commit("older"), older), IsOk());
  // The overtaken commit is still called, with the flag set, so the caller can leave out the write
  // that would undo the newer one.
  EXPECT_EQ(written, (std::vector<std::string>{"newer", "older overtaken"}));
  EXPECT_EQ(table_.Instance(id_), newer);
  EXPECT_TRUE(Running(*newer));
  EXPECT_FALSE(Running(*older));
}

TEST_F(StartedTable, AnAbandonedChangeLetsTheWaitingInstanceStart) {
  std::shared_ptr<syncer::Profile> waiting = Make("waiting");
  // Held in an optional so that it can be destroyed at a chosen moment without Finish, as happens
  // when a save fails halfway.
  std::optional<app::StartedProfiles::Change> failing(table_.Begin({id_}));
  app::StartedProfiles::Change saving = table_.Begin({id_});
  // A change with nothing to write passes no commit and still counts as finished.
  ASSERT_THAT(table_.Finish(saving, nullptr, waiting), IsOk());
  EXPECT_FALSE(Running(*waiting));
  // Destroying the change counts as its end. The start that waited for it has happened when reset
  // returns, as the next line asks without waiting.
  failing.reset();
  EXPECT_TRUE(Running(*waiting));

  // A failed commit leaves the earlier instance taken out and nothing new in.
  app::StartedProfiles::Change refused = table_.Begin({id_});
  EXPECT_EQ(refused.earlier(), std::vector<std::shared_ptr<syncer::Profile>>{waiting});
  (void)waiting->Stop();
  // The commit's own error comes back through Finish, and the new profile is not put into the
  // table.
  EXPECT_THAT(table_.Finish(
                  refused, [](bool) { return Status::Error("disk full"); }, Make("refused")),
              HasErrorText("disk full"));
  // The earlier instance was taken out by Begin and is not put back, so after a failed commit the
  // caller is left with none under this identity.
  EXPECT_EQ(table_.Instance(id_), nullptr);
}

TEST_F(StartedTable, AChangeOfIdentityHandsOverTheOldInstance) {
  const std::string oldId = "/old_http://server/v1/file/docs";
  std::shared_ptr<syncer::Profile> old = Make("old");
  app::StartedProfiles::Change start = table_.Begin({oldId});
  ASSERT_THAT(table_.Finish(start, nullptr, old), IsOk());
  ASSERT_TRUE(Running(*old));

  std::shared_ptr<syncer::Profile> moved = Make("moved");
  // Claims both identities in one change, so nobody else can start an instance under either of
  // them halfway through the move. Nothing ran under the new one yet, so earlier() holds the old
  // instance alone.
  app::StartedProfiles::Change change = table_.Begin({id_, oldId});
  EXPECT_EQ(change.earlier(), std::vector<std::shared_ptr<syncer::Profile>>{old});
  (void)old->Stop();
  ASSERT_THAT(table_.Finish(change, nullptr, moved), IsOk());
  // The old identity must end up empty and the new one filled; otherwise two instances would work
  // on the same server folder.
  EXPECT_EQ(table_.Instance(oldId), nullptr);
  EXPECT_EQ(table_.Instance(id_), moved);
  EXPECT_TRUE(Running(*moved));
  EXPECT_FALSE(Running(*old));
}

}  // namespace
}  // namespace brinmoor::testing
