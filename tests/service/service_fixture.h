// The program as the browser meets it: the real binary run with -skipTray on a free loopback
// port, with a home, settings and data folder of its own, beside the stand-in server over a
// folder of its own. Short settle, retry, restart and poll periods keep the tests quick.
//
// Used from the test's thread only.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "support/devserver_process.h"
#include "support/eventually.h"
#include "support/http_probe.h"
#include "support/periods.h"
#include "support/program_process.h"
#include "support/temp_dir.h"

namespace brinmoor::testing {

using Json = nlohmann::ordered_json;

class ServiceTest : public ::testing::Test {
 protected:
  static constexpr std::chrono::seconds kDeadline{60};

  void SetUp() override;
  // A failed test shows what the program wrote to standard error (a sanitizer report, say).
  void TearDown() override;

  // Starts the program and waits until its web interface answers. The port is chosen on the
  // first start and kept across restarts.
  void StartProgram();
  // Ends the program with an interrupt and returns how it ended.
  ExitStatus StopProgram();

  // A call with the program's own Host and its secret.
  HttpAnswer Call(const std::string& method, const std::string& target,
                  const std::string& body = "");
  // A GET whose query is the percent-encoded JSON text of `input`.
  HttpAnswer Get(const std::string& path, const Json& input);
  // The answer's body as JSON (null when it is not JSON).
  static Json Body(const HttpAnswer& answer);

  // The credentials of the stand-in server's account, as the web interface sends them.
  Json Credentials() const;
  // A profile record for the local folder and the remote folder (a path below /v1/file/).
  Json ProfileInput(const std::string& name, const std::string& localPath,
                    const std::string& remotePath, bool active = true) const;
  // Creates the profile through the interface and returns its id.
  std::string CreateProfile(const Json& input);
  // The status word of the profile, or the error's message.
  std::string StatusWord(const std::string& id);

  std::string home() const { return dir_.Join("home"); }
  std::string dataDir() const { return dir_.Join("config/brinmoor-sync"); }
  std::string storeFile() const { return dataDir() + "/sync.ds"; }
  // The program's secret, read from its data folder.
  std::string apiToken() const { return ApiTokenIn(dataDir()); }
  // A folder of the test for local roots.
  std::filesystem::path localFolder(const std::string& name) const;

  // The settings' whole-request time-out of the program's server requests (0: none).
  int httpTimeoutSeconds_ = 30;
  // The program's waiting periods.
  util::Periods periods_ = kShortPeriods;
  TempDir dir_;
  std::unique_ptr<DevServerProcess> server_;
  std::unique_ptr<ProgramProcess> program_;
  int port_ = 0;
};

}  // namespace brinmoor::testing
