/*
 * Requests an access token from the server and parses its two dates on demand. NewToken() fills a
 * record with the wanted values, posts it and decodes the answer over the same record, so the
 * caller gets both merged.
 */
#include "brinmoorclient/token.h"

#include "brinmoorclient/jsend.h"

namespace brinmoor::brinmoorclient {
namespace {

// A zero `cache` means not parsed yet. Empty text yields the zero time as a success, bad text is
// parsed again at each call, and once a time is cached, later changes to `text` go unnoticed.
Result<base::Time> parseCached(const std::string& text, base::Time& cache, const char* error) {
  if (base::IsZero(cache) && !text.empty()) {
    Result<base::Time> t = base::ParseRfc3339(text);
    if (!t) return Status::Error(error);
    cache = *t;
  }
  return cache;
}

}  // namespace

Result<base::Time> Token::ExpiresTime() const {
  return parseCached(Expires, expiresTime_, "Brinmoor instance has bad Expired date!");
}

Result<base::Time> Token::CreatedTime() const {
  return parseCached(Created, createdTime_, "Brinmoor instance has bad date!");
}

Result<Token> Client::NewToken(std::string_view name, std::string_view resource,
                               std::string_view permission, ZonedTime expires) const {
  struct Token t;
  t.Name = std::string(name);
  t.Resource = std::string(resource);
  t.Permission = std::string(permission);
  if (!expires.IsZero()) t.Expires = expires.Text();
  nlohmann::json send = encodeToken(t);
  std::optional<nlohmann::json> data;
  if (Status s = doRequest(*this, "POST", "/v1/auth/token/", &send, &data); !s) return s;
  // The server's record replaces the requested members it holds.
  if (data && !data->is_null()) {
    if (Status s = decodeToken(*data, t); !s) return s;
  }
  t.client_ = shared_from_this();
  return t;
}

}  // namespace brinmoor::brinmoorclient
