// Token: an access token issued by the server (Client::NewToken), usable in place of the
// account password. The JSON members are left out of a request when empty.
//
// A value used by one task at a time.
#pragma once

#include <memory>
#include <string>

#include "brinmoorclient/client.h"
#include "util/status.h"
#include "util/time_text.h"

namespace brinmoor::brinmoorclient {

struct Token {
  std::string Token;       // "token": the secret value
  std::string ID;          // "id"
  std::string Name;        // "name"
  std::string Expires;     // "expires": RFC 3339; empty for the server's default
  std::string Resource;    // "resource"; empty for the server's default
  std::string Permission;  // "permission"; empty for the server's default
  std::string Created;     // "created": RFC 3339

  // The parsed Expires ("Brinmoor instance has bad Expired date!") and Created ("Brinmoor
  // instance has bad date!"), cached after the first success.
  Result<util::Time> ExpiresTime() const;
  Result<util::Time> CreatedTime() const;

  // The Client that obtained the token.
  const std::shared_ptr<const Client>& client() const { return client_; }

  std::shared_ptr<const Client> client_;
  mutable util::Time expiresTime_{};
  mutable util::Time createdTime_{};
};

}  // namespace brinmoor::brinmoorclient
