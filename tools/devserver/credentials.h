// The one account of the stand-in server and the access tokens issued for it. A request is let
// in when its Basic authentication names the user with the password or with a token that has
// not expired. Secrets are compared in constant time, through their hashes; tokens are kept
// only as hashes.
//
// Thread-safe: the token list has its own lock, taken for one look-up or one addition.
#pragma once

#include <array>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"
#include "base/time_text.h"
#include "time_style.h"

namespace brinmoor::devserver {

class Credentials {
 public:
  Credentials(std::string_view user, std::string_view password, TimeStyle times);

  // Whether the Authorization header value lets the request in.
  bool Check(std::string_view authorization) const;

  // Issues a token from the JSON request body (members name, expires, resource, permission,
  // all optional; an empty body asks for a token with the server's defaults) and returns the
  // token record as JSON text: token, id, name, expires, resource, permission and created, each
  // left out when empty. What was not asked for (an expiry, a resource, a permission) is the
  // server's default and stays empty in the record.
  Result<std::string> Issue(std::string_view requestBody);

 private:
  using Hash = std::array<unsigned char, 32>;
  struct Issued {
    Hash hash;
    base::Time expires;
  };
  static Hash hash(std::string_view secret);
  static bool same(const Hash& a, const Hash& b);

  TimeStyle times_;
  Hash user_;
  Hash password_;
  mutable std::mutex mu_;
  std::vector<Issued> tokens_;  // Guarded by mu_.
};

}  // namespace brinmoor::devserver
