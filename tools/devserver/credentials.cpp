/*
 * Checks Basic authentication headers against one account and issues tokens that stand in for its
 * password. The constructor hashes the user name and password once; Check hashes what a request
 * presents and compares digests. Issue adds a new token's digest to the list that Check walks,
 * both under mu_. The token's own text leaves only in the record Issue returns, so it cannot be
 * read back later.
 */
#include "credentials.h"

#include <sodium.h>

#include <nlohmann/json.hpp>

namespace brinmoor::devserver {
namespace {

constexpr auto kDefaultLifetime = std::chrono::hours(24 * 365);

// Returns two digits per byte. sodium_bin2hex also writes a closing null, so 32 bytes need 65
// characters, and the last is then dropped to leave 64.
std::string randomHex(std::size_t bytes) {
  std::vector<unsigned char> raw(bytes);
  randombytes_buf(raw.data(), raw.size());
  std::string hex(bytes * 2 + 1, '\0');
  sodium_bin2hex(hex.data(), hex.size(), raw.data(), raw.size());
  hex.pop_back();
  return hex;
}

// Decodes standard base64; false on anything else.
bool base64Decode(std::string_view in, std::string& out) {
  // Four characters decode to at most three bytes, and the spare three cover the rounding of the
  // division. "QUI=" gets room for 6 bytes and uses 2, hence the resize below.
  out.assign(in.size() / 4 * 3 + 3, '\0');
  std::size_t len = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), in.data(),
                        in.size(), nullptr, &len, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0) {
    return false;
  }
  out.resize(len);
  return true;
}

}  // namespace

Credentials::Credentials(std::string_view user, std::string_view password, TimeStyle times)
    : times_(times), user_(hash(user)), password_(hash(password)) {}

// The digest has 32 bytes whatever the secret's length, which lets same() compare two of them
// without a length check.
Credentials::Hash Credentials::hash(std::string_view secret) {
  Hash h;
  crypto_generichash(h.data(), h.size(), reinterpret_cast<const unsigned char*>(secret.data()),
                     secret.size(), nullptr, 0);
  return h;
}

bool Credentials::same(const Hash& a, const Hash& b) {
  return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool Credentials::Check(std::string_view authorization) const {
  constexpr std::string_view kBasic = "Basic ";
  if (!authorization.starts_with(kBasic)) return false;
  std::string decoded;
  if (!base64Decode(authorization.substr(kBasic.size()), decoded)) return false;
  // Only the first colon separates, so a password may hold more: "ann:a:b" is user "ann" with
  // password "a:b".
  std::size_t colon = decoded.find(':');
  if (colon == std::string::npos) return false;
  bool userOk = same(hash(std::string_view(decoded).substr(0, colon)), user_);
  Hash secret = hash(std::string_view(decoded).substr(colon + 1));
  bool secretOk = same(secret, password_);
  base::Time now = base::Now();
  std::lock_guard lock(mu_);
  for (const Issued& t : tokens_) {
    // Every token is compared, so the time taken does not tell which one matched.
    bool match = same(secret, t.hash);
    // A token is refused from the very instant it expires. An earlier match, or the password's, is
    // kept.
    secretOk = secretOk || (match && now < t.expires);
  }
  return userOk && secretOk;
}

Result<std::string> Credentials::Issue(std::string_view requestBody) {
  nlohmann::json req = requestBody.empty() ? nlohmann::json::object()
                                           : nlohmann::json::parse(requestBody, nullptr, false);
  if (req.is_discarded() || !req.is_object()) {
    return Status::Error("The token request is not a JSON object");
  }
  // A member that is missing or not a string reads as empty, so {"name":7} is treated as if no
  // name was given.
  auto text = [&](const char* key) -> std::string {
    auto it = req.find(key);
    return it != req.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  base::Time now = base::Now();
  base::Time expires = now + kDefaultLifetime;
  std::string expiresText = text("expires");
  if (!expiresText.empty()) {
    Result<base::Time> t = base::ParseRfc3339(expiresText);
    if (!t) return Status::Error("Invalid expiry date: " + t.status().text());
    expires = *t;
  }
  std::string value = randomHex(32);
  nlohmann::ordered_json record = nlohmann::ordered_json::object();
  auto put = [&](const char* key, const std::string& member) {
    if (!member.empty()) record[key] = member;
  };
  put("token", value);
  put("id", randomHex(8));
  put("name", text("name"));
  put("expires", expiresText.empty() ? std::string() : times_.Format(expires));
  put("resource", text("resource"));
  put("permission", text("permission"));
  put("created", times_.Format(now));
  {
    std::lock_guard lock(mu_);
    // Stored only after the request has passed its checks, so a rejected one adds no token. The
    // default expiry applies here even though the record leaves it out.
    tokens_.push_back(Issued{hash(value), expires});
  }
  return record.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace brinmoor::devserver
