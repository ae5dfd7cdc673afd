// DevServerProcess: the stand-in server (build/brinmoor-devserver) run for one test, on
// 127.0.0.1 with a port of its own, over a temporary root folder (or one the test gives), with
// a password file, and with the test endpoints (fault rules, request counts) switched on. The
// destructor stops it (SIGTERM, and SIGKILL if it does not end within five seconds) and waits for
// it.
//
// A test that uses it must make its test program depend on the brinmoor-devserver target.
// The object is used from one thread; the server it runs takes requests from any number.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "support/temp_dir.h"

namespace brinmoor::testing {

class DevServerProcess {
 public:
  struct Options {
    std::string user = "tester";
    std::string password = "correct horse battery";
    bool faults = true;
    std::filesystem::path root;  // empty: a temporary folder of this object's own
    // The server writes its times with the fraction of a second a file carries, and in this
    // zone ("Z", "+05:30"; empty: its default), as some servers do.
    bool fractions = false;
    std::string zone;
    // The port to listen on; 0 for any free one.
    int port = 0;
  };

  // The requests the server has taken, by kind.
  struct RequestCounts {
    int property = 0;  // GET of one record
    int listing = 0;   // GET of a folder's records
    int download = 0;
    int upload = 0;
    int folder = 0;  // POST that creates a folder
    int move = 0;
    int deleted = 0;  // DELETE
    int token = 0;
    // Everything but record and listing reads: the requests that change or move content.
    int Transfers() const { return download + upload + folder + move + deleted + token; }
  };

  enum class FaultAction {
    kStatus,      // answer with an HTTP status and a JSend envelope, no work done
    kReset,       // send half of the answer body, then drop the connection
    kDelay,       // wait (until the delay passes or ClearFaults), then serve the request normally
    kLoseAnswer,  // carry the request out in full, then send half of the answer and drop it
  };

  DevServerProcess();
  explicit DevServerProcess(Options options);
  ~DevServerProcess();
  DevServerProcess(const DevServerProcess&) = delete;
  DevServerProcess& operator=(const DevServerProcess&) = delete;

  // Whether the server started and printed its address; the reason otherwise.
  bool ok() const { return port_ > 0; }
  const std::string& startError() const { return startError_; }

  // "http://127.0.0.1:PORT", without a trailing slash.
  const std::string& baseUrl() const { return baseUrl_; }
  int port() const { return port_; }
  const std::string& user() const { return options_.user; }
  const std::string& password() const { return options_.password; }
  // The folder served at /v1/file/.
  const std::filesystem::path& root() const { return root_; }
  pid_t pid() const { return pid_; }

  // Makes the next `count` requests whose method is `method` ("*" for any) and whose decoded
  // path begins with `prefix` fail as `action` says. True when the server took the rule.
  bool InjectFault(const std::string& method, const std::string& prefix, int count,
                   FaultAction action, int status = 500,
                   std::chrono::milliseconds delay = std::chrono::milliseconds(1000));

  // Makes the `n`th (from 1) of the requests that match `method` and `prefix` fail as `action`
  // says, letting the ones before it through. True when the server took the rule.
  bool FailNth(const std::string& method, const std::string& prefix, int n, FaultAction action,
               int status = 500);

  // Whether every rule has been used up; nullopt when the server did not answer.
  std::optional<bool> FaultsUsedUp();

  // Drops every rule not used up yet.
  bool ClearFaults();

  // The requests taken since the start or the last ClearRequestCounts; nullopt when the server
  // did not answer.
  std::optional<RequestCounts> Requests();
  bool ClearRequestCounts();

  // Stops the server now (the destructor does it otherwise).
  void Stop();

 private:
  // One request to one of the server's test endpoints; true for an HTTP 2xx answer, whose body
  // goes to `answer` when given.
  bool testRequest(const std::string& method, const std::string& path, const std::string& body,
                   std::string* answer = nullptr);
  bool addFault(const std::string& method, const std::string& prefix, int after, int count,
                FaultAction action, int status, std::chrono::milliseconds delay);

  Options options_;
  std::unique_ptr<TempDir> own_;
  std::filesystem::path root_;
  std::string baseUrl_;
  std::string startError_;
  int port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace brinmoor::testing
