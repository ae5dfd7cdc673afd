// The JSON input of the local web interface as any client may send it: a request body, or the
// query of a GET request without one. The first byte picks the method and whether the text goes
// into the query. Whatever the text holds, reading it fails with a message or gives a value that
// every record of the interface decodes from or refuses, and a profile decoded from it reads back
// the same from its own JSON form. The same bytes as a text in an answer give JSON text.
#include <httplib.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "app/profile_json.h"
#include "fuzz_check.h"
#include "fuzz_input.h"
#include "base/url_text.h"
#include "web/parse_json.h"

namespace {

namespace json = brinmoor::app::json;
using brinmoor::Status;

constexpr const char* kMethods[] = {"GET", "POST", "PUT", "DELETE"};

void checkProfile(const json::Json& input) {
  brinmoor::app::profileStore record;
  if (!brinmoor::web::DecodeInput(input, record).ok()) return;
  const json::Json form = brinmoor::app::ProfileJson(record);
  brinmoor::app::profileStore again;
  Status s = brinmoor::app::DecodeProfile(form, again);
  FUZZ_REQUIRE(s.ok(), json::Dump(form) + ": " + s.text());
  FUZZ_REQUIRE(again == record, json::Dump(form) + " reads back as another profile");
  static_cast<void>(json::Dump(form));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  brinmoor::fuzz::Input input(data, size);
  const std::uint8_t pick = input.Byte();
  const std::string_view text = input.Rest();

  httplib::Request request;
  request.method = kMethods[pick & 3];
  request.path = "/profile/";
  request.target = request.path;
  if ((pick & 4) != 0) {
    request.target += '?';
    // Raw bytes or escaped ones: the raw form reaches the decoder's own failures.
    request.target += (pick & 8) != 0 ? brinmoor::base::QueryEscape(text) : std::string(text);
  } else {
    request.body = std::string(text);
  }

  // Answers carry texts from the disk and the server as they are, in any bytes.
  const std::string answer = json::Dump(json::Json(std::string(text)));
  brinmoor::Result<json::Json> readBack = json::Parse(answer);
  FUZZ_REQUIRE(readBack.ok() && readBack->is_string(), answer + " is not JSON text");

  brinmoor::Result<std::optional<json::Json>> value = brinmoor::web::ReadInput(request);
  if (!value.ok() || !*value) return 0;
  const json::Json& given = **value;
  static_cast<void>(json::Dump(given));
  checkProfile(given);
  brinmoor::web::dirListInput folders;
  static_cast<void>(brinmoor::web::DecodeInput(given, folders));
  brinmoor::web::tokenInput token;
  static_cast<void>(brinmoor::web::DecodeInput(given, token));
  brinmoor::web::logInput log;
  static_cast<void>(brinmoor::web::DecodeInput(given, log));
  return 0;
}
