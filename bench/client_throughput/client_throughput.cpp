// client_throughput: one measured transfer with the server client, for bench/client-throughput.
//
//   client_throughput URL USER PASSWORD_FILE upload FILE REMOTE_FOLDER
//   client_throughput URL USER PASSWORD_FILE download REMOTE_FILE OUT_FILE
//   client_throughput URL USER PASSWORD_FILE small LOCAL_FOLDER REMOTE_FOLDER
//
// Prints "seconds=S peak_rss_kib=K" (the transfer's wall time; the process's peak resident
// memory), or an error on standard error with exit status 1.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <vector>

#include "brinmoorclient/client.h"
#include "brinmoorclient/curl_global.h"
#include "brinmoorclient/file.h"

namespace {

using namespace brinmoor;
using namespace brinmoor::brinmoorclient;

int failWith(const Status& s) {
  std::cerr << "client_throughput: " << s.text() << "\n";
  return 1;
}

// Copies through one fixed 256 KiB buffer, so this loop's own memory does not grow with the file
// and the peak printed by main reflects the client. A read of 0 bytes marks the end.
Status download(File& f, const std::string& out) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(out.c_str(), "wb"), std::fclose);
  if (!file) return Status::Error("cannot write " + out);
  std::vector<char> buffer(256 * 1024);
  while (true) {
    Result<std::size_t> got = f.Read(buffer.data(), buffer.size());
    if (!got) return got.status();
    if (*got == 0) break;
    if (std::fwrite(buffer.data(), 1, *got, file.get()) != *got) {
      return Status::Error("short write to " + out);
    }
  }
  // The result of closing the remote file decides the outcome, so an error reported only at that
  // point still fails the run.
  return f.Close();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 7) {
    std::cerr << "usage: client_throughput URL USER PASSWORD_FILE upload|download|small A B\n";
    return 2;
  }
  std::string url = argv[1], user = argv[2], mode = argv[4], a = argv[5], b = argv[6];
  std::string password;
  // Takes the first word of the file, which leaves out the newline at its end.
  std::ifstream(argv[3]) >> password;

  // Declared before the client, so it is destroyed after it.
  CurlGlobal curl;
  auto client = NewFromClient(std::make_shared<HttpClient>(), url, user, password);
  if (!client) return failWith(client.status());

  // Creating the client is left out of the time, while looking up the remote file or folder is
  // part of it.
  auto start = std::chrono::steady_clock::now();
  if (mode == "upload" || mode == "small") {
    Result<File> folder = (*client)->GetFile(b);
    if (!folder) return failWith(folder.status());
    std::vector<std::filesystem::path> files;
    if (mode == "upload") {
      files.push_back(a);
    } else {
      // The paths are gathered before the first upload, from the top level of the folder alone and
      // in no fixed order.
      for (const auto& e : std::filesystem::directory_iterator(a)) files.push_back(e.path());
    }
    for (const auto& path : files) {
      Result<File> up = (*client)->UploadFile(path, *folder);
      if (!up) return failWith(up.status());
    }
  } else if (mode == "download") {
    Result<File> f = (*client)->GetFile(a);
    if (!f) return failWith(f.status());
    if (Status s = download(*f, b); !s) return failWith(s);
  } else {
    std::cerr << "client_throughput: unknown mode " << mode << "\n";
    return 2;
  }
  std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  // On Linux ru_maxrss is in KiB and is the peak since the process began, so it includes the
  // set-up before the timer started.
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("seconds=%.3f peak_rss_kib=%ld\n", took.count(), usage.ru_maxrss);
  return 0;
}
