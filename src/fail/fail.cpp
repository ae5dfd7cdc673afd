/*
 * Turns a Fail into a Status that carries it as details, finds it again by the Status's kind, and
 * writes it as JSON text.
 */
#include "fail/fail.h"

#include <nlohmann/json.hpp>
#include <utility>

namespace brinmoor::fail {

Status Fail::ToStatus() const {
  return Status::Error(kFail, Message, *this);
}

std::string Fail::ToJson() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  if (!Message.empty()) out["message"] = Message;
  if (Data) {
    // The false turns exceptions off: malformed text comes back as a discarded value.
    nlohmann::ordered_json data = nlohmann::ordered_json::parse(*Data, nullptr, false);
    out["data"] = data.is_discarded() ? nlohmann::ordered_json(*Data) : std::move(data);
  }
  // Bytes that are not valid UTF-8 become replacement characters; the default handler would throw
  // here.
  return out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Fail NewFromErr(const Status& err, std::optional<std::string> dataJson) {
  return Fail{err.text(), std::move(dataJson)};
}

const Fail* AsFail(const Status& err) {
  return err.Is(kFail) ? err.details<Fail>() : nullptr;
}

}  // namespace brinmoor::fail
