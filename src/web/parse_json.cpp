/*
 * Turns a request into a JSON value, and a JSON value into the record a handler asked for.
 * ReadInput finds and parses the text; the parse templates then call the DecodeInput overload that
 * matches the record's type. Decoding stops at the first error, so a record may be partly filled
 * after a failure and must not be used then.
 */
#include "web/parse_json.h"

#include <httplib.h>

#include "app/profile_json.h"
#include "base/url_text.h"
#include "fail/fail.h"

namespace brinmoor::web {

Result<std::optional<app::json::Json>> ReadInput(const httplib::Request& r) {
  // Owns the unescaped query that text points into, so it has to live as long as text. For
  // "?%7B%22page%22%3A1%7D" it holds {"page":1}.
  std::string decoded;
  std::string_view text = r.body;
  if (text.empty()) {
    // Only a GET falls back to the query; a POST without a body counts as empty even when its URL
    // has one.
    if (r.method != "GET") return std::optional<app::json::Json>();
    std::string_view target = r.target;
    std::size_t mark = target.find('?');
    std::string_view query =
        mark == std::string_view::npos ? std::string_view() : target.substr(mark + 1);
    Result<std::string> unescaped = base::QueryUnescape(query);
    if (!unescaped) {
      return fail::NewFromErr(unescaped.status(), app::json::Dump(app::json::Json(query)))
          .ToStatus();
    }
    decoded = std::move(*unescaped);
    text = decoded;
  }
  if (text.empty()) return std::optional<app::json::Json>();
  Result<app::json::Json> value = app::json::Parse(text);
  if (!value) return value.status();
  return std::optional<app::json::Json>(std::move(*value));
}

Status DecodeInput(const app::json::Json& input, app::profileStore& result) {
  return app::DecodeProfile(input, result);
}

Status DecodeInput(const app::json::Json& input, dirListInput& result) {
  if (Status s = app::json::ExpectObject(input, "the input"); !s.ok()) return s;
  if (Status s = app::json::Read(input, "dirPath", result.DirPath); !s.ok()) return s;
  // An absent "client" leaves result.Client as it was, so the handler can tell it from a given
  // one.
  if (const app::json::Json* credentials = app::json::Member(input, "client")) {
    return app::DecodeClient(*credentials, result.Client);
  }
  return Status();
}

Status DecodeInput(const app::json::Json& input, tokenInput& result) {
  if (Status s = app::json::ExpectObject(input, "the input"); !s.ok()) return s;
  if (Status s = app::json::Read(input, "name", result.Name); !s.ok()) return s;
  if (const app::json::Json* credentials = app::json::Member(input, "client")) {
    return app::DecodeClient(*credentials, result.Client);
  }
  return Status();
}

Status DecodeInput(const app::json::Json& input, logInput& result) {
  if (Status s = app::json::ExpectObject(input, "the input"); !s.ok()) return s;
  if (Status s = app::json::Read(input, "type", result.Type); !s.ok()) return s;
  return app::json::Read(input, "page", result.Page);
}

}  // namespace brinmoor::web
