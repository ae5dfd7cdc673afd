/*
 * Turns calls on a server connection into HTTP requests and the JSON answers into File records.
 * Sending is left to doRequest and upload; the code here checks folder path and destination first,
 * so a wrong one costs no request. UploadFile gathers a local file's size and time and hands them
 * to UploadFromReader, which falls back on GetFile when the server's answer to the upload is not
 * enough.
 */
#include "brinmoorclient/client.h"

#include "brinmoorclient/file.h"
#include "brinmoorclient/jsend.h"
#include "brinmoorclient/paths.h"
#include "brinmoorclient/upload.h"
#include "platform/local_files.h"
#include "platform/os_error.h"

namespace brinmoor::brinmoorclient {

Client::Client(Passkey, std::shared_ptr<HttpClient> hClient, base::Url root, std::string username,
               std::string pass)
    : hClient_(std::move(hClient)),
      root_(std::move(root)),
      username_(std::move(username)),
      pass_(std::move(pass)) {}

Result<std::shared_ptr<Client>> NewFromClient(std::shared_ptr<HttpClient> client,
                                              std::string_view rootURL, std::string username,
                                              std::string passwordOrToken) {
  Result<base::Url> root = base::ParseUrl(rootURL);
  if (!root) return Status::Error("Error Parsing brinmoor URL: " + root.status().text());
  if (!client) return Status::Error("Nil http client passed in!");
  // make_shared needs a public constructor, which the private Passkey keeps closed to other
  // callers. It also sets up the link behind shared_from_this; a Client not owned by a shared_ptr
  // would make GetFile throw.
  return std::make_shared<Client>(Client::Passkey{}, std::move(client), std::move(*root),
                                  std::move(username), std::move(passwordOrToken));
}

Result<File> Client::GetFile(std::string_view filePath) const {
  // A lone "/" becomes empty here, and of two trailing slashes one remains.
  if (!filePath.empty() && filePath.back() == '/') filePath.remove_suffix(1);
  Result<std::string> path = propertyPath(filePath);
  if (!path) return path.status();
  std::optional<nlohmann::json> data;
  if (Status s = doRequest(*this, "GET", *path, nullptr, &data); !s) return s;
  // A request can succeed with no data or with a JSON null; both are errors here rather than an
  // empty File.
  if (!data || data->is_null()) {
    return Status::Error(kDecodeError, "json: the answer holds no record");
  }
  File file(shared_from_this());
  if (Status s = decodeProperty(*data, file); !s) return s;
  return file;
}

Status Client::NewFolder(std::string_view folderPath) const {
  if (!folderPath.starts_with(kFileRoot)) return Status::Error("Invalid folder path");
  return doRequest(*this, "POST", folderPath, nullptr, nullptr);
}

Result<File> Client::UploadFromReader(std::string_view fileName, base::Reader& r, std::int64_t size,
                                      ZonedTime modTime, const File& dest) const {
  if (!dest.IsDir) return Status::Error("Destination is not a directory.");
  File file(shared_from_this());
  file.Name = std::string(fileName);
  file.URL = base::JoinPath({dest.URL, fileName});
  std::string answer;
  if (Status s = upload(*this, "POST", file, r, size, modTime, &answer); !s) return s;
  // The server answers an upload with the new file's record; one that names this file with the
  // size sent and a time that reads is taken as it is, any other is asked for.
  if (Result<jsend> envelope = parseEnvelope(answer);
      envelope && envelope->status == "success" && envelope->data && envelope->data->is_object()) {
    File uploaded(shared_from_this());
    // decodeProperty has to come first, as the tests after it read the fields it fills in.
    if (decodeProperty(*envelope->data, uploaded).ok() && uploaded.URL == file.URL &&
        !uploaded.IsDir && uploaded.Size == size && !uploaded.Modified.empty() &&
        uploaded.ModifiedTime().ok()) {
      return uploaded;
    }
  }
  // The upload itself has succeeded by now, so an error from this request does not mean that the
  // file was not stored.
  return GetFile(file.URL);
}

namespace {

// The path as UTF-8: path::string() would give the ANSI code page's text on Windows.
std::string utf8Text(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

}  // namespace

Result<File> Client::UploadFile(const std::filesystem::path& path, const File& dest) const {
  std::error_code ec;
  // Size and time are read before the file is opened; if it grows in the meantime, only the first
  // `size` bytes are uploaded.
  std::uintmax_t size = std::filesystem::file_size(path, ec);
  if (ec) return platform::ErrnoStatus("stat", utf8Text(path), ec.value());
  auto written = std::filesystem::last_write_time(path, ec);
  if (ec) return platform::ErrnoStatus("stat", utf8Text(path), ec.value());
  Result<std::unique_ptr<base::Reader>> reader = platform::OpenFileForReading(utf8Text(path));
  if (!reader.ok()) return reader.status();
  // The epoch and tick of file_clock are up to the standard library, so the time is moved to the
  // system clock first and then to the nanoseconds that base::Time counts in.
  auto modified = std::chrono::time_point_cast<std::chrono::nanoseconds>(
      std::chrono::file_clock::to_sys(written));
  return UploadFromReader(utf8Text(path.filename()), **reader, static_cast<std::int64_t>(size),
                          ZonedTime(base::Time(modified)), dest);
}

}  // namespace brinmoor::brinmoorclient
