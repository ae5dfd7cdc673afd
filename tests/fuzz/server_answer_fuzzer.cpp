// A server's answers as a hostile or broken server may send them: the JSend envelope, and in its
// data a folder listing, one file's record or an access token. The first byte picks the kind and
// the HTTP code, the rest is the body. Whatever the body holds, decoding fails with an error of
// its kind or gives records whose times, paths and JSON forms can be used without harm.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "brinmoorclient/error.h"
#include "brinmoorclient/file.h"
#include "brinmoorclient/jsend.h"
#include "brinmoorclient/paths.h"
#include "brinmoorclient/token.h"
#include "fuzz_check.h"
#include "fuzz_input.h"

namespace {

namespace bc = brinmoor::brinmoorclient;
using brinmoor::Status;
using nlohmann::json;

constexpr long kCodes[] = {200, 201, 204, 301, 400, 401, 404, 409, 500, 503, 99, 600};
const std::string kUrl = "http://127.0.0.1:8080/v1/properties/file/docs/";

void checkProperty(const json& record) {
  bc::Property p;
  Status s = bc::decodeProperty(record, p);
  if (!s.ok()) {
    FUZZ_REQUIRE(s.Is(bc::kDecodeError), s.text());
    return;
  }
  static_cast<void>(p.ModifiedTime());
  static_cast<void>(p.FullURL());
  static_cast<void>(bc::parentPath(p.URL));
  if (!p.URL.empty()) static_cast<void>(bc::propertyPath(p.URL));
}

void checkToken(const json& record) {
  bc::Token t;
  Status s = bc::decodeToken(record, t);
  if (!s.ok()) {
    FUZZ_REQUIRE(s.Is(bc::kDecodeError), s.text());
    return;
  }
  static_cast<void>(t.ExpiresTime());
  static_cast<void>(t.CreatedTime());
  bc::Token again;
  FUZZ_REQUIRE(bc::decodeToken(bc::encodeToken(t), again).ok(), record.dump());
  FUZZ_REQUIRE(again.Token == t.Token && again.ID == t.ID && again.Name == t.Name &&
                   again.Expires == t.Expires && again.Resource == t.Resource &&
                   again.Permission == t.Permission && again.Created == t.Created,
               record.dump() + " does not survive its own JSON form");
}

void checkOutcome(long code, const bc::jsend* envelope) {
  Status s = bc::isError(kUrl, code, envelope);
  if (s.ok()) {
    FUZZ_REQUIRE(envelope ? envelope->status == "success" : code < 400, std::to_string(code));
    return;
  }
  const bc::BMError* e = bc::AsBMError(s);
  FUZZ_REQUIRE(e != nullptr && e->url == kUrl && e->statusCode == code, s.text());
  FUZZ_REQUIRE(bc::IsNotFound(s) == (code == 404), s.text());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  brinmoor::fuzz::Input input(data, size);
  const std::uint8_t pick = input.Byte();
  const long code = kCodes[(pick >> 2) % std::size(kCodes)];
  const std::string_view body = input.Rest();

  checkOutcome(code, nullptr);
  brinmoor::Result<bc::jsend> envelope = bc::parseEnvelope(body);
  if (!envelope.ok()) {
    FUZZ_REQUIRE(envelope.status().Is(bc::kDecodeError), envelope.status().text());
    return 0;
  }
  checkOutcome(code, &*envelope);
  if (!envelope->data || envelope->data->is_null()) return 0;
  const json& answer = *envelope->data;
  switch (pick & 3) {
    case 0:
      if (answer.is_array()) {
        for (const json& entry : answer) checkProperty(entry);
      }
      break;
    case 1:
      checkProperty(answer);
      break;
    default:
      checkToken(answer);
      break;
  }
  return 0;
}
