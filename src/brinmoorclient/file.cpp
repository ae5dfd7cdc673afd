/*
 * Carries out the operations on one server record through the Client it holds. Those that send a
 * request check for a client and a usable URL or path first, so a bad record fails without network
 * traffic. Content is pulled through a Download that the first Read opens and Close drops, while
 * deleting and moving go through doRequest.
 */
#include "brinmoorclient/file.h"

#include "brinmoorclient/download.h"
#include "brinmoorclient/jsend.h"
#include "brinmoorclient/listing.h"
#include "brinmoorclient/paths.h"
#include "brinmoorclient/upload.h"

namespace brinmoor::brinmoorclient {
namespace {

Status noClient() {
  return Status::Error("The server record has no client");
}

}  // namespace

Property::Property(std::shared_ptr<const Client> client) : client_(std::move(client)) {}
Property::~Property() = default;
Property::Property(const Property&) = default;
Property& Property::operator=(const Property&) = default;
Property::Property(Property&&) noexcept = default;
Property& Property::operator=(Property&&) noexcept = default;

std::string Property::FullURL() const {
  if (!client_) return URL;
  return client_->root().WithPath(URL);
}

Result<base::Time> Property::ModifiedTime() const {
  // The zero time doubles as "not parsed yet", so a failed parse is tried again on the next call.
  if (base::IsZero(modTime_) && !Modified.empty()) {
    Result<base::Time> t = base::ParseRfc3339(Modified);
    if (!t) return Status::Error("Brinmoor instance has a bad Modified date! " + t.status().text());
    modTime_ = *t;
  }
  return modTime_;
}

Result<std::size_t> Property::Read(char* buffer, std::size_t n) {
  if (!readerBody_) {
    if (!client_) return noClient();
    if (URL.empty()) return Status::Error("Invalid pattern");
    // readerBody_ is set only after a successful open, which is what lets a later Read try again.
    Result<std::unique_ptr<Download>> d = Download::Open(client_, FullURL());
    if (!d) return d.status();
    readerBody_ = std::move(*d);
  }
  return readerBody_->Read(buffer, n);
}

Status Property::Close() {
  // Dropping an unfinished download closes its connection.
  readerBody_.reset();
  return Status();
}

Status Property::Delete() const {
  if (!client_) return noClient();
  if (URL.empty()) return Status::Error("Invalid pattern");
  return doRequest(*client_, "DELETE", URL, nullptr, nullptr);
}

Result<std::vector<Property>> Property::Children() const {
  std::vector<Property> children;
  // Tested before the client, so a plain file without a client still gives an empty list and no
  // error.
  if (!IsDir) return children;
  if (!client_) return noClient();
  Result<std::string> path = propertyPath(URL);
  if (!path) return path.status();
  // The listing is requested with a closing slash: a path "/v1/file/docs" becomes
  // "/v1/file/docs/".
  if (path->empty() || path->back() != '/') *path += '/';
  return requestListing(*client_, *path);
}

Result<std::vector<File>> File::Children() const {
  Result<std::vector<Property>> listed = Property::Children();
  if (!listed) return listed.status();
  std::vector<File> files;
  files.reserve(listed->size());
  // The listed records are local to this call, so each is moved into its File instead of copied.
  for (Property& p : *listed) files.emplace_back(std::move(p));
  return files;
}

Status File::Move(std::string_view to) const {
  if (!to.starts_with(kFileRoot)) return Status::Error("Invalid file path");
  if (!client()) return noClient();
  if (URL.empty()) return Status::Error("Invalid pattern");
  // The nested braces make a JSON object with one member, {"move": "/v1/file/..."}, and not an
  // array.
  nlohmann::json send = {{"move", to}};
  return doRequest(*client(), "PUT", URL, &send, nullptr);
}

Status File::Update(base::Reader& r, std::int64_t size) const {
  if (!client()) return noClient();
  return upload(*client(), "PUT", *this, r, size, ZonedTime());
}

}  // namespace brinmoor::brinmoorclient
