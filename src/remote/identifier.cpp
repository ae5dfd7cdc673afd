/*
 * Builds the key locally from the client's root URL and the path, without asking the server.
 */
#include "remote/identifier.h"

#include "base/url_text.h"

namespace brinmoor::remote {

std::string FormIdentifier(const brinmoorclient::Client& client, std::string_view path) {
  Result<std::string> decoded = base::PathUnescape(client.root().WithPath(path));
  return decoded ? *decoded : std::string();
}

}  // namespace brinmoor::remote
