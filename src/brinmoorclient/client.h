// Client: one connection to one Brinmoor server, the entry point of the server client library.
// It holds the HTTP client that performs the requests, the server's base URL and the
// credentials (a password or an access token, sent alike with Basic authentication on every
// request). File and folder operations are on Client and File (file.h), tokens in token.h.
//
// A Client never changes after NewFromClient and has no lock: any number of tasks use one
// Client at once, each request building its own URL from root(). Clients are shared by
// std::shared_ptr; every File and Token keeps the Client it came from alive. Nothing is
// retried: a failed request leaves the Client usable for the next.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "base/reader.h"
#include "base/status.h"
#include "base/url_text.h"
#include "brinmoorclient/error.h"
#include "brinmoorclient/http_client.h"
#include "brinmoorclient/zoned_time.h"

namespace brinmoor::brinmoorclient {

class File;
struct Token;

// The interface versions that may stand first in a server path.
inline constexpr std::array<std::string_view, 1> supportedVersions{"v1"};

class Client : public std::enable_shared_from_this<Client> {
  struct Passkey {};

 public:
  // Use NewFromClient.
  Client(Passkey, std::shared_ptr<HttpClient> hClient, base::Url root, std::string username,
         std::string pass);

  // The file or folder record at a file path such as /v1/file/docs/report.txt (one trailing
  // slash is ignored). A missing path is a BMError for which IsNotFound is true.
  Result<File> GetFile(std::string_view filePath) const;

  // Creates the folder at `folderPath`, which must begin with "/v1/file/" ("Invalid folder
  // path"). A folder that exists already gives the server's error, whose message contains
  // "Folder already exists".
  Status NewFolder(std::string_view folderPath) const;

  // Uploads the first `size` bytes of `r` as a new file `fileName` into the folder `dest`,
  // stamped with `modTime` (none for the zero time), and returns the server's record of the new
  // file. The body streams from `r` with an exact Content-Length; `r` stays open and owned by
  // the caller. Fails with "Destination is not a directory." without a request when `dest` is
  // not a folder, with "short write" when the server took fewer bytes than `size`, and with the
  // HTTP client's error when `r` ends early.
  Result<File> UploadFromReader(std::string_view fileName, base::Reader& r, std::int64_t size,
                                ZonedTime modTime, const File& dest) const;

  // Uploads a local file: its last name element, size and modification time (local zone)
  // come from the file system.
  Result<File> UploadFile(const std::filesystem::path& file, const File& dest) const;

  // Asks the server to issue an access token named `name`; empty `resource` and `permission`
  // and a zero `expires` leave the server's defaults. Defined in token.cpp.
  Result<Token> NewToken(std::string_view name, std::string_view resource,
                         std::string_view permission, ZonedTime expires) const;

  const std::shared_ptr<HttpClient>& hClient() const { return hClient_; }
  const base::Url& root() const { return root_; }
  const std::string& username() const { return username_; }
  const std::string& pass() const { return pass_; }

 private:
  friend Result<std::shared_ptr<Client>> NewFromClient(std::shared_ptr<HttpClient>,
                                                       std::string_view, std::string, std::string);

  std::shared_ptr<HttpClient> hClient_;
  base::Url root_;
  std::string username_;
  std::string pass_;
};

// Builds a Client over the caller's HTTP client. `rootURL` is the server address as the user
// typed it (scheme, host, optional port); every request replaces its path. Fails with "Error
// Parsing brinmoor URL: %s" when it does not parse, and with "Nil http client passed in!"
// without an HTTP client.
Result<std::shared_ptr<Client>> NewFromClient(std::shared_ptr<HttpClient> client,
                                              std::string_view rootURL, std::string username,
                                              std::string passwordOrToken);

}  // namespace brinmoor::brinmoorclient
