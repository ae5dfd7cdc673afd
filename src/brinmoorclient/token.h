// Token: an access token issued by the server (Client::NewToken), usable in place of the
// account password. The JSON members are left out of a request when empty.
//
// A value used by one task at a time.
#pragma once

#include <memory>
#include <string>

#include "base/status.h"
#include "base/time_text.h"
#include "brinmoorclient/client.h"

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
  Result<base::Time> ExpiresTime() const;
  Result<base::Time> CreatedTime() const;

  // The Client that obtained the token.
  const std::shared_ptr<const Client>& client() const { return client_; }

  std::shared_ptr<const Client> client_;
  mutable base::Time expiresTime_{};
  mutable base::Time createdTime_{};
};

}  // namespace brinmoor::brinmoorclient
