/*
 * Turns a handler's result or error into the HTTP answer. errHandled translates a failed Status
 * into an envelope and passes it to respondJsend, which has EncodeJsend build the escaped text and
 * then sets headers, code and body. The HTTP code is derived from the envelope's status word, so
 * handlers choose only the word. No state is kept between calls.
 */
#include "web/jsend_writer.h"

#include <httplib.h>

#include "fail/fail.h"

namespace brinmoor::web {
namespace {

// Browsers must never read an answer as markup, whatever a text inside it holds.
std::string escapeForHtml(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xE2' && i + 2 < text.size() && text[i + 1] == '\x80' &&
               (text[i + 2] == '\xA8' || text[i + 2] == '\xA9')) {
      out += text[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      // U+2028 is the three bytes E2 80 A8: two are stepped over here and one by the loop itself.
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

int statusCode(const std::string& status) {
  if (status == kError) return 500;
  if (status == kFailStatus) return 400;
  return 200;
}

}  // namespace

Result<std::string> EncodeJsend(const jsend& envelope) {
  try {
    app::json::Json out = app::json::Json::object();
    out["status"] = envelope.Status;
    if (envelope.Data) out["data"] = *envelope.Data;
    if (!envelope.Message.empty()) out["message"] = envelope.Message;
    if (!envelope.Failures.empty()) {
      app::json::Json failures = app::json::Json::array();
      for (const brinmoor::Status& failure : envelope.Failures) {
        const fail::Fail* f = fail::AsFail(failure);
        // Parsed back so that the Fail is nested as an object and not as a quoted string; a parse
        // error here ends in the catch below.
        failures.push_back(f != nullptr ? app::json::Json::parse(f->ToJson())
                                        : app::json::Json::object());
      }
      out["failures"] = std::move(failures);
    }
    return escapeForHtml(app::json::Dump(out));
  } catch (const app::json::Json::exception& e) {
    return brinmoor::Status::Error(e.what());
  }
}

void respondJsend(httplib::Response& w, jsend response) {
  w.set_header("Cache-Control", "no-cache");
  if (!response.Failures.empty() && response.Message.empty()) {
    response.Message = "One or more item has failed. Check the individual failures for details.";
  }
  Result<std::string> body = EncodeJsend(response);
  if (!body) {
    // The replacement holds only fixed ASCII text, so whatever broke the first encoding is not in
    // it.
    body = EncodeJsend(
        jsend{kError, std::nullopt, "An internal error occurred, and we'll look into it.", {}});
  }
  w.status = statusCode(response.Status);
  w.set_content(body.ok() ? *body : std::string(), "application/json");
}

bool errHandled(const brinmoor::Status& err, httplib::Response& w) {
  if (err.ok()) return false;
  // Input refused as it stands is the client's to mend: "fail" and 400, with the reason.
  const char* status = err.Is(brinmoor::kInvalidInput) ? kFailStatus : kError;
  std::optional<app::json::Json> data;
  // An error about one field names it, so the page can show it there.
  if (const brinmoor::InputField* field = err.details<brinmoor::InputField>()) {
    data = app::json::Json{{"field", field->name}};
  }
  respondJsend(w, jsend{status, std::move(data), err.text(), {}});
  return true;
}

}  // namespace brinmoor::web
