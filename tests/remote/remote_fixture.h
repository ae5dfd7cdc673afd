// What the remote tests share: one stand-in server and one store for the whole test program,
// and for each test a folder of its own on that server, filled behind the entries' backs by
// writing straight into the folder the server serves.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "base/reader.h"
#include "base/time_text.h"
#include "brinmoorclient/client.h"
#include "remote/remote_entry.h"
#include "support/devserver_process.h"
#include "support/temp_dir.h"

namespace brinmoor::remote {

// The server and the store of the test program; started before the first test.
testing::DevServerProcess& Server();

// A reader over a text that counts its closes in `closes` (when given) and can run a check on
// every read.
class TextReader final : public base::Reader {
 public:
  explicit TextReader(std::string text, std::shared_ptr<int> closes = nullptr,
                      std::function<void()> onRead = nullptr)
      : text_(std::move(text)), closes_(std::move(closes)), onRead_(std::move(onRead)) {}
  Result<std::size_t> Read(char* buffer, std::size_t n) override;
  Status Close() override;

 private:
  std::string text_;
  std::shared_ptr<int> closes_;
  std::function<void()> onRead_;
  std::size_t offset_ = 0;
};

// A folder of its own on the test program's server, and a Client for it.
class RemoteFolder {
 public:
  RemoteFolder();

  // A whole-second time in the past, `seconds` after a fixed moment.
  static base::Time At(int seconds);

  // The server path of `relative` ("" for the test's folder, else "/a.txt").
  std::string Path(const std::string& relative = "") const { return base_ + relative; }
  // The test folder's own identifier prefix: the server address and Path(relative).
  std::string Id(const std::string& relative = "") const;
  // The place on disk where the server keeps `relative`.
  std::filesystem::path Disk(const std::string& relative = "") const;

  void PutFile(const std::string& relative, const std::string& content, base::Time modified);
  void PutDir(const std::string& relative);

  // A fresh entry for `relative`; the test fails when it cannot be made.
  std::shared_ptr<File> Entry(const std::string& relative = "");

  std::shared_ptr<const brinmoorclient::Client> client_;
  std::string folder_;
  std::string base_;
};

class RemoteTest : public ::testing::Test, public RemoteFolder {};

}  // namespace brinmoor::remote
