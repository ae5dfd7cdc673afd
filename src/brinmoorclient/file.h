// Property and File: the server's record of one file or folder, and the operations on it:
// listing a folder, downloading the content as a pull stream, deleting, moving and replacing.
//
// A record is used by one task at a time and has no lock. Copies share the Client and an open
// download (a copy made while a download is open reads on from the same stream).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/reader.h"
#include "base/status.h"
#include "base/time_text.h"
#include "brinmoorclient/client.h"

namespace brinmoor::brinmoorclient {

class Download;

// Access settings of a record; their meaning belongs to the server. JSON keys "owner",
// "public", "friend", "private".
struct Permission {
  std::string Owner;
  std::string Public;
  std::string Friend;
  std::string Private;
};

// The metadata of one server file or folder, and its content as a Reader: the first Read opens
// the download, which then streams while it is read (the body is never held whole); Close ends
// it, and a Read after Close downloads again from the start.
class Property : public base::Reader {
 public:
  // A record served through `client` (null for one that was not obtained from a server yet).
  explicit Property(std::shared_ptr<const Client> client = nullptr);
  ~Property() override;
  Property(const Property&);
  Property& operator=(const Property&);
  Property(Property&&) noexcept;
  Property& operator=(Property&&) noexcept;

  // JSON members, all optional on the wire.
  std::string Name;                       // "name": the last element of the path
  std::string URL;                        // "url": the file path, e.g. /v1/file/docs/report.txt
  std::optional<Permission> Permissions;  // "permissions"
  std::int64_t Size = 0;                  // "size"
  std::string Modified;                   // "modified": RFC 3339; may be empty
  bool IsDir = false;                     // "isDir"

  // The server root URL with URL as its path.
  std::string FullURL() const;

  // The parsed Modified, cached after the first success; the zero time when Modified is empty.
  // A text that does not parse gives "Brinmoor instance has a bad Modified date! " followed by
  // the parser's message.
  Result<base::Time> ModifiedTime() const;

  // Reads the next bytes of the content, opening the download on the first call; 0 at the
  // end. A failed open (transport failure, or a BMError for an HTTP code of 400 and above)
  // leaves the record closed, so the next Read tries again.
  Result<std::size_t> Read(char* buffer, std::size_t n) override;

  // Ends the download if one is open; no error without one.
  Status Close() override;

  // Deletes the file, or the folder with everything in it.
  Status Delete() const;

  // The entries of a folder in the server's order; a file gives an empty list, no request.
  Result<std::vector<Property>> Children() const;

  const std::shared_ptr<const Client>& client() const { return client_; }
  void SetClient(std::shared_ptr<const Client> client) { client_ = std::move(client); }

 private:
  std::shared_ptr<const Client> client_;
  std::shared_ptr<Download> readerBody_;
  mutable base::Time modTime_{};
};

// A server file or folder: a Property with the operations that change it.
class File : public Property {
 public:
  using Property::Property;
  explicit File(Property p) : Property(std::move(p)) {}

  // The entries of a folder as Files, in the server's order.
  Result<std::vector<File>> Children() const;

  // Moves or renames the file to the file path `to`, which must begin with "/v1/file/"
  // ("Invalid file path", no request).
  Status Move(std::string_view to) const;

  // Replaces the content with the first `size` bytes of `r`, sending no modification time.
  Status Update(base::Reader& r, std::int64_t size) const;
};

}  // namespace brinmoor::brinmoorclient
