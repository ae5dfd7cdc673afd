// The real program's start-up and halt: settings found or created under temporary home and XDG
// folders, the command line, signals, and the start-up failures that end it through halt.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "support/eventually.h"
#include "support/program_process.h"
#include "support/temp_dir.h"

namespace brinmoor::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The limit for each single wait, not for a whole test; a test with several waits may take longer
// in total.
constexpr auto kStartDeadline = 60s;
// The end of the last start-up line. Once it has arrived, the whole text built by startupLines()
// is there, and standard output can be compared for equality.
constexpr const char* kUsingLine = " for settings.\n";

// A loopback port that nothing listens on at the moment of asking.
int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The zeroed address leaves the port at 0, which asks the system to choose a free one;
  // getsockname then reads the choice back.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// Whether something accepts connections on the loopback port within the deadline.
::testing::AssertionResult listensWithin(int port, std::chrono::milliseconds deadline) {
  return Eventually(
      [&] {
        // Each try needs a new socket, because the state of a socket after a failed connect is
        // unspecified.
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(static_cast<uint16_t>(port));
        // A completed connection is enough: no request is sent, so this says that the port is
        // open, not that the web server answers properly.
        bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        ::close(fd);
        return connected;
      },
      deadline);
}

// Runs the built program with its settings search pointed into a temporary folder. Each test gets
// its own fixture object, and with it a fresh dir_; the folders named here do not exist until a
// test or the program makes them. Some tests rely on that to show that nothing was created.
class Startup : public ::testing::Test {
 protected:
  std::string program() const { return ProgramProcess::BuiltProgram("brinmoor-sync"); }
  std::string configHome() const { return dir_.Join("config"); }
  std::string home() const { return dir_.Join("home"); }
  std::string systemDir() const { return dir_.Join("system"); }
  std::string settingsFile() const { return configHome() + "/brinmoor-sync/settings.json"; }

  ProgramOptions options(std::vector<std::string> args) const {
    ProgramOptions o;
    o.program = program();
    o.args = std::move(args);
    // These variables steer the first three places of the settings search into dir_. The fourth
    // place, the program's own folder, does not depend on them.
    o.env = {{"HOME", home()}, {"XDG_CONFIG_HOME", configHome()}, {"XDG_CONFIG_DIRS", systemDir()}};
    return o;
  }

  // The start-up lines for the given settings file in use.
  std::string startupLines() const {
    // The order of the paths is the order of priority, so settingsFile() under XDG_CONFIG_HOME
    // comes first and is also the one reported as in use.
    return "Brinmoor-Sync will use settings files in the following locations (in order of "
           "priority):\n"
           "\t " +
           settingsFile() + "\n\t " + home() + "/brinmoor-sync/settings.json\n\t " + systemDir() +
           "/brinmoor-sync/settings.json\n\t " +
           std::filesystem::path(program()).parent_path().string() +
           "/settings.json\n"
           "Brinmoor-Sync is currently using the file " +
           settingsFile() + kUsingLine;
  }

  // Sends `signals` one after the other and expects one shutting-down message, written no
  // sooner than one second later, and status 1.
  void expectShutdownOn(ProgramProcess& p, std::vector<int> signals) {
    // The clock is read before the first signal goes out, so the measured time cannot come out
    // shorter than the program's own wait.
    auto sent = std::chrono::steady_clock::now();
    for (int s : signals) p.Signal(s);
    std::optional<ExitStatus> status = p.Wait(kStartDeadline);
    // A failed ASSERT leaves only this helper; the calling test goes on with its next statement.
    ASSERT_TRUE(status.has_value()) << "still running";
    EXPECT_GE(std::chrono::steady_clock::now() - sent, 1s) << "halt waits one second first";
    // A signal that the program does not handle would kill it, and then there would be no exit
    // code to compare. A normal exit shows that it caught the signal and went through its own
    // shutdown.
    EXPECT_TRUE(status->exited) << "killed by signal " << status->signal;
    EXPECT_EQ(status->code, 1);
    // This compares all of standard error since the start, so an earlier complaint or a second
    // message for a second signal fails here.
    EXPECT_EQ(p.Stderr(), "Brinmoor-Sync shutting down\n");
  }

  TempDir dir_;
};

TEST_F(Startup, FirstRunCreatesTheSettingsFileWithTheDefaultsAndEndsOnTermination) {
  const int port = freePort();
  ProgramProcess p(options({"-port=" + std::to_string(port), "-skipTray"}));
  ASSERT_EQ(p.startError(), "");
  ASSERT_TRUE(p.WaitForStdout(kUsingLine, kStartDeadline)) << p.Stdout() << p.Stderr();
  EXPECT_EQ(p.Stdout(), startupLines());
  // The port comes from the flag and the other values are defaults. The comparison is byte for
  // byte: keys in alphabetical order, four spaces of indent, no line break at the end. The tray
  // flag is not stored.
  EXPECT_EQ(ReadFile(settingsFile()),
            "{\n"
            "    \"httpTimeoutSeconds\": 0,\n"
            "    \"port\": " +
                std::to_string(port) +
                ",\n"
                "    \"remotePollingSeconds\": 30,\n"
                "    \"transfersPerProfile\": 8\n"
                "}");
  ASSERT_TRUE(listensWithin(port, kStartDeadline)) << p.Stderr();
  EXPECT_TRUE(std::filesystem::exists(configHome() + "/brinmoor-sync/sync.ds"))
      << "the store lives in the settings file's folder";
  expectShutdownOn(p, {SIGTERM});
}

TEST_F(Startup, StoredSettingsWinOverTheFlagAndAreLeftAsTheyAre) {
  // The stored port and the one given as a flag come from separate calls, so that the port the
  // program listens on tells which of the two won.
  const int storedPort = freePort();
  // Only the port is stored. Since the file must be unchanged afterwards, the program may not
  // write defaults for the missing keys into it either.
  const std::string stored = "{\"port\": " + std::to_string(storedPort) + "}";
  WriteFile(settingsFile(), stored);
  // As private as the program keeps them, so start-up has nothing to narrow and say.
  std::filesystem::permissions(
      settingsFile(), std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  std::filesystem::permissions(configHome() + "/brinmoor-sync", std::filesystem::perms::owner_all);
  ProgramProcess p(options({"-port", std::to_string(freePort()), "--skipTray"}));
  ASSERT_EQ(p.startError(), "");
  ASSERT_TRUE(p.WaitForStdout(kUsingLine, kStartDeadline)) << p.Stdout() << p.Stderr();
  EXPECT_EQ(p.Stdout(), startupLines());
  EXPECT_TRUE(listensWithin(storedPort, kStartDeadline)) << "the stored port wins over the flag";
  EXPECT_EQ(ReadFile(settingsFile()), stored);
  // Two signals at once still end the program once, with one message.
  expectShutdownOn(p, {SIGINT, SIGTERM});
}

TEST_F(Startup, ACommandLineThatDoesNotParseGivesTheUsageAndTouchesNoSettings) {
  // The usage names the program by the path it was started with, and shows each flag with its
  // default.
  const std::string usage = "Usage of " + program() +
                            ":\n"
                            "  -port=6080: Default Port to host brinmoor-sync webserver on.\n"
                            "  -skipTray=false: Whether or not to skip starting the system tray.\n";
  for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
           {"-unknown"}, {"--port=abc"}, {"-skipTray=maybe"}, {"-port"}}) {
    SCOPED_TRACE(args.front());
    ProgramProcess p(options(args));
    ASSERT_EQ(p.startError(), "");
    std::optional<ExitStatus> status = p.Wait(kStartDeadline);
    ASSERT_TRUE(status.has_value());
    // A bad command line ends with status 2, which sets it apart from the status 1 of a shutdown
    // or a failed start.
    EXPECT_EQ(status->code, 2);
    // Equality means that the usage stands alone: the parse error itself does not appear.
    EXPECT_EQ(p.Stderr(), usage);
    EXPECT_EQ(p.Stdout(), "");
    // The fixture only names these folders and does not make them, so finding one here would mean
    // that the program had created it.
    EXPECT_FALSE(std::filesystem::exists(configHome()));
    EXPECT_FALSE(std::filesystem::exists(home()));
  }
}

TEST_F(Startup, StartupFailuresEndThroughHaltAndOverwriteNothing) {
  // Each case sets up the folders, then names the error text the program must end with.
  struct Row {
    const char* name;
    // The rows run in order and share dir_, so each step has to cope with what the row before it
    // left behind.
    std::function<void()> arrange;
    std::function<std::string()> error;  // the start of the text on standard error
    std::function<void()> check;         // what must be left as it was
  };
  const std::string malformed = "{\"port\": 6080,";
  // Long enough to be read as a file with content, but nothing in it is a store.
  const std::string notAStore(8192, 'x');
  const std::string storeFile = configHome() + "/brinmoor-sync/sync.ds";
  Row rows[] = {
      {"malformed settings file", [&] { WriteFile(settingsFile(), malformed); },
       [&] { return "Error processing config file " + settingsFile() + ": "; },
       [&] { EXPECT_EQ(ReadFile(settingsFile()), malformed); }},
      {"settings folder cannot be created",
       [&] {
         // The first row left the config folder as a directory, while this one needs a plain file
         // of that name. Clearing everything first makes room for it.
         std::filesystem::remove_all(dir_.path());
         std::filesystem::create_directories(dir_.path());
         WriteFile(configHome(), "a file where the folder should be");
       },
       [&] {
         // The text names two paths: the settings file that was wanted, and the folder whose
         // creation failed because its parent is a file.
         return "Error processing config file " + settingsFile() + ": mkdir " + configHome() +
                "/brinmoor-sync: Not a directory\n";
       },
       [&] { EXPECT_EQ(ReadFile(configHome()), "a file where the folder should be"); }},
      {"corrupted store file",
       [&] {
         // Here the plain file from the row before stands where a directory is needed, so
         // everything is cleared again.
         std::filesystem::remove_all(dir_.path());
         WriteFile(settingsFile(), R"({"port": 6080})");
         WriteFile(storeFile, notAStore);
       },
       [] { return std::string(); }, [&] { EXPECT_EQ(ReadFile(storeFile), notAStore); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    row.arrange();
    ProgramProcess p(options({"-skipTray"}));
    ASSERT_EQ(p.startError(), "");
    std::optional<ExitStatus> status = p.Wait(kStartDeadline);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->code, 1);
    std::string err = p.Stderr();
    // The store row expects no particular beginning, which any text satisfies; for that row the
    // two checks below do the work.
    EXPECT_THAT(err, StartsWith(row.error()));
    EXPECT_GT(err.size(), 1u) << "the error says what went wrong";
    // The first line break must also be the last character. For "abc\n" the size is 4 and the
    // break is found at 3, which is 4 - 1; a second line would put the first break earlier.
    EXPECT_EQ(err.find('\n'), err.size() - 1) << "one line: " << err;
    row.check();
  }
}

TEST_F(Startup, SettingsOutsideTheirRangeEndTheStartNamingTheKeyAndTheFile) {
  struct Row {
    const char* settings;
    const char* key;
    const char* range;
  };
  // Most limits are tested one step outside: 0 and 65536 for the port, -1 and 86401 for the
  // time-out, 0 and 65 for the transfers. The largest 64-bit number shows that a huge value is
  // refused rather than wrapped. "6080" in quotes is refused for its type, although the number
  // would fit.
  const Row rows[] = {
      {R"({"port": "6080"})", "port", "1 to 65535"},
      {R"({"port": 0})", "port", "1 to 65535"},
      {R"({"port": 65536})", "port", "1 to 65535"},
      {R"({"remotePollingSeconds": 9223372036854775807})", "remotePollingSeconds", "1 to 86400"},
      {R"({"remotePollingSeconds": 0})", "remotePollingSeconds", "1 to 86400"},
      {R"({"httpTimeoutSeconds": -1})", "httpTimeoutSeconds", "0 to 86400"},
      {R"({"httpTimeoutSeconds": 86401})", "httpTimeoutSeconds", "0 to 86400"},
      {R"({"transfersPerProfile": 0})", "transfersPerProfile", "1 to 64"},
      {R"({"transfersPerProfile": 65})", "transfersPerProfile", "1 to 64"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.settings);
    WriteFile(settingsFile(), row.settings);
    // The flag carries a usable port, so these rows also show that a bad stored port is an error
    // and is not quietly replaced by the flag.
    ProgramProcess p(options({"-skipTray", "-port=" + std::to_string(freePort())}));
    ASSERT_EQ(p.startError(), "");
    std::optional<ExitStatus> status = p.Wait(kStartDeadline);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(status->exited);
    EXPECT_EQ(status->code, 1);
    EXPECT_EQ(p.Stderr(), "Error processing config file " + settingsFile() + ": the setting \"" +
                              row.key + "\" must be a whole number from " + row.range + "\n");
    EXPECT_EQ(ReadFile(settingsFile()), row.settings) << "the file stays as the user wrote it";
  }
}

TEST_F(Startup, ASettingsLocationWithAControlCharacterEndsTheStartAndMakesNothing) {
  ProgramOptions o = options({"-skipTray", "-port=" + std::to_string(freePort())});
  const std::string damaged = dir_.Join("con\tfig");
  // Replaces only the config home that options() set, which is the first place in the order of
  // priority.
  o.env["XDG_CONFIG_HOME"] = damaged;
  ProgramProcess p(o);
  ASSERT_EQ(p.startError(), "");
  std::optional<ExitStatus> status = p.Wait(kStartDeadline);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->code, 1);
  EXPECT_EQ(p.Stderr(), "The settings location " + dir_.Join("con\\u0009fig") +
                            "/brinmoor-sync/settings.json holds a control character\n");
  EXPECT_FALSE(std::filesystem::exists(damaged));
}

TEST_F(Startup, DataFilesOthersCouldReadAreMadePrivateAtStartAndSaidOnce) {
  namespace fs = std::filesystem;
  const std::string dataDir = configHome() + "/brinmoor-sync";
  // All four must exist after the first start, which is checked below, so a data file that the
  // program stops making or renames has to be changed here as well.
  const std::vector<std::string> files = {settingsFile(), dataDir + "/sync.ds",
                                          dataDir + "/sync.ds-lock", dataDir + "/sync.key"};
  // The mask perms::all also covers the set-user-ID, set-group-ID and sticky bits, so the
  // comparisons below demand that those are off too.
  auto modeOf = [](const std::string& path) {
    return fs::status(path).permissions() & fs::perms::all;
  };
  // The first start stores the port; the later ones listen on it.
  const int port = freePort();
  // One full run of the program: start, expected lines, listening, shutdown. An empty mustSay does
  // not mean "no check"; it means that nothing about private files may be said.
  auto runUntilListening = [&](std::vector<std::string> mustSay) {
    ProgramProcess p(options({"-skipTray", "-port=" + std::to_string(port)}));
    ASSERT_EQ(p.startError(), "");
    for (const std::string& line : mustSay) {
      EXPECT_TRUE(p.WaitForStdout(line, kStartDeadline)) << p.Stdout() << p.Stderr();
    }
    ASSERT_TRUE(listensWithin(port, kStartDeadline)) << p.Stderr();
    // Checked only once the program listens. Read any earlier, the output might merely not hold
    // such a line yet, and the check would pass for the wrong reason.
    if (mustSay.empty()) {
      EXPECT_THAT(p.Stdout(), ::testing::Not(HasSubstr("private")));
    }
    expectShutdownOn(p, {SIGTERM});
  };

  // What the program makes itself is private from the start.
  runUntilListening({});
  EXPECT_EQ(modeOf(dataDir), fs::perms::owner_all);
  for (const std::string& file : files) {
    SCOPED_TRACE(file);
    ASSERT_TRUE(fs::exists(file));
    EXPECT_EQ(modeOf(file), fs::perms::owner_read | fs::perms::owner_write);
  }

  // Widened by hand (or left so by an earlier version): narrowed and said at the next start.
  fs::permissions(dataDir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec);
  // One line is expected for the folder and one for each of the four files, five in all.
  std::vector<std::string> said = {"Brinmoor-Sync made " + dataDir + " private to its user"};
  for (const std::string& file : files) {
    // This makes each file 0644, readable by everyone; the start must bring it back to 0600.
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                              fs::perms::others_read);
    said.push_back("Brinmoor-Sync made " + file + " private to its user");
  }
  runUntilListening(said);
  EXPECT_EQ(modeOf(dataDir), fs::perms::owner_all);
  for (const std::string& file : files) {
    SCOPED_TRACE(file);
    EXPECT_EQ(modeOf(file), fs::perms::owner_read | fs::perms::owner_write);
  }

  // Once narrowed, nothing more is said.
  runUntilListening({});
}

}  // namespace
}  // namespace brinmoor::testing
