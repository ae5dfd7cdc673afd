#include "brinmoorclient/jsend.h"

#include <limits>

#include "brinmoorclient/answer_stream.h"
#include "brinmoorclient/transfer.h"

namespace brinmoor::brinmoorclient {
namespace {

using nlohmann::json;

// A JSON answer other than a listing (listing.h) is one record or a refusal, and is read
// whole before it is decoded into a tree of some times its size; a server that sends more than
// this is refused rather than allowed to fill memory.
constexpr std::size_t kMaxAnswerBytes = std::size_t{1024} * 1024;

Status decodeFailure(std::string text) {
  return Status::Error(kDecodeError, std::move(text));
}

// Names the JSON type for error texts; the three number types share one word, and what is not
// listed reads as "null".
std::string_view typeWord(const json& j) {
  switch (j.type()) {
    case json::value_t::string:
      return "string";
    case json::value_t::boolean:
      return "bool";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float:
      return "number";
    case json::value_t::array:
      return "array";
    case json::value_t::object:
      return "object";
    default:
      return "null";
  }
}

// A number found in a Property's name gives "json: cannot unmarshal number into field
// Property.name of type string".
Status mismatch(const json& value, std::string_view record, std::string_view key,
                std::string_view want) {
  return decodeFailure("json: cannot unmarshal " + std::string(typeWord(value)) + " into field " +
                       std::string(record) + "." + std::string(key) + " of type " +
                       std::string(want));
}

// Reads member `key` of object `j` as text into `out`; an absent or null member leaves it.
Status readText(const json& j, std::string_view record, const char* key, std::string& out) {
  auto it = j.find(key);
  // Null counts as absent, so `out` keeps what it held before, including a default set by the
  // caller.
  if (it == j.end() || it->is_null()) return Status();
  if (!it->is_string()) return mismatch(*it, record, key, "string");
  out = it->get<std::string>();
  return Status();
}

Status notAnObject(const json& j, std::string_view record) {
  return decodeFailure("json: cannot unmarshal " + std::string(typeWord(j)) + " into " +
                       std::string(record));
}

}  // namespace

Result<jsend> parseEnvelope(std::string_view body) {
  json j;
  try {
    // The parser throws on malformed text, an empty body included; the exception is turned into a
    // Status here and goes no further.
    j = json::parse(body.begin(), body.end());
  } catch (const json::exception& e) {
    return decodeFailure(e.what());
  }
  jsend env;
  // A bare null passes as an empty envelope. Its status is not "success", so isError still refuses
  // it.
  if (j.is_null()) return env;
  if (!j.is_object()) return notAnObject(j, "jsend");
  if (Status s = readText(j, "jsend", "status", env.status); !s) return s;
  if (Status s = readText(j, "jsend", "message", env.message); !s) return s;
  // Unlike the other members, a null is kept here: "data": null gives an optional that holds a
  // JSON null, while a missing member leaves it empty.
  if (auto it = j.find("data"); it != j.end()) env.data = std::move(*it);
  if (auto it = j.find("failures"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return mismatch(*it, "jsend", "failures", "list");
    env.failures = std::move(*it);
  }
  return env;
}

// Supplies the message when isError has no envelope to take one from. A code outside the table,
// such as 599, gives an empty text and so an error with an empty message.
std::string_view reasonPhrase(long code) {
  switch (code) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Request Entity Too Large";
    case 414:
      return "Request URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Requested Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 511:
      return "Network Authentication Required";
    default:
      return "";
  }
}

// Keeps only the text of `why` and sets the kind itself, so a plain Status made from the guard's
// reason also becomes a kDecodeError, which FaultOf reports as kNotThisServer.
Status unusableAnswer(const std::string& url, const Status& why) {
  return Status::Error(kDecodeError,
                       "The server's answer to " + url + " is not usable: " + why.text());
}

// Download passes no envelope, since a file's content has none; doRequest passes the one it
// parsed.
Status isError(const std::string& url, long statusCode, const jsend* envelope) {
  jsend derived;
  if (envelope == nullptr) {
    // The higher limit is tested first: 503 gives "error", 404 gives "fail", and 302 falls through
    // to "success".
    derived.status = statusCode >= 500 ? "error" : statusCode >= 400 ? "fail" : "success";
    derived.message = std::string(reasonPhrase(statusCode));
    // `derived` is declared outside this block because the pointer is still used after it.
    envelope = &derived;
  }
  // With a parsed envelope the HTTP code does not take part in the decision, it is only recorded:
  // a 200 with status "fail" becomes a BMError with statusCode 200.
  if (envelope->status == "success") return Status();
  return BMError{url, envelope->status, static_cast<int>(statusCode), envelope->message}.ToStatus();
}

Status doRequest(const Client& client, std::string_view method, std::string_view path,
                 const json* send, std::optional<json>* result) {
  Transfer t(client.shared_from_this(), std::string(method), client.root().WithPath(path));
  // The server may take its time over deleting a large folder before it answers; everything
  // else this asks is answered at once by a server that works.
  if (method != "DELETE") t.ExpectPromptAnswer();
  if (send != nullptr) {
    std::string body;
    try {
      body = send->dump();
    } catch (const json::exception& e) {
      return Status::Error(std::string("Error json marshalling send data: ") + e.what());
    }
    t.SetBody(std::move(body));
    // The server reads the JSON body under the form-encoding media type.
    t.AddHeader("Content-Type: application/x-www-form-urlencoded; charset=UTF-8");
  } else {
    t.AddHeader("Content-Type:");
  }
  std::string answer;
  AnswerGuard guard(kMaxAnswerBytes);
  t.SetSink([&](const char* data, std::size_t n) {
    if (!guard.Feed(data, n)) return false;
    answer.append(data, n);
    return true;
  });
  if (Status s = t.Start(); !s) return s;
  t.Drive([&] { return guard.failed(); });
  if (guard.failed()) return unusableAnswer(t.url(), Status::Error(guard.reason()));
  if (Status s = t.TransportStatus(); !s) return s;
  Result<jsend> env = parseEnvelope(answer);
  if (!env) return unusableAnswer(t.url(), env.status());
  if (Status s = isError(t.url(), t.ResponseCode(), &*env); !s) return s;
  if (result != nullptr) *result = std::move(env->data);
  return Status();
}

// Members are written to `out` as they are read, so after an error it may hold some of the new
// values; use it only on success.
Status decodeProperty(const json& j, Property& out) {
  if (!j.is_object()) return notAnObject(j, "Property");
  if (Status s = readText(j, "Property", "name", out.Name); !s) return s;
  if (Status s = readText(j, "Property", "url", out.URL); !s) return s;
  if (Status s = readText(j, "Property", "modified", out.Modified); !s) return s;
  if (auto it = j.find("size"); it != j.end() && !it->is_null()) {
    if (it->is_number_integer()) {
      out.Size = it->get<std::int64_t>();
    } else if (it->is_number_unsigned() &&
               it->get<std::uint64_t>() <=
                   std::uint64_t(std::numeric_limits<std::int64_t>::max())) {
      out.Size = static_cast<std::int64_t>(it->get<std::uint64_t>());
    } else {
      return mismatch(*it, "Property", "size", "int64");
    }
  }
  if (auto it = j.find("isDir"); it != j.end() && !it->is_null()) {
    if (!it->is_boolean()) return mismatch(*it, "Property", "isDir", "bool");
    out.IsDir = it->get<bool>();
  }
  if (auto it = j.find("permissions"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) return mismatch(*it, "Property", "permissions", "Permission");
    // Filled on the side and stored once all four texts are read, so a bad one leaves
    // out.Permissions as it was.
    Permission p;
    if (Status s = readText(*it, "Permission", "owner", p.Owner); !s) return s;
    if (Status s = readText(*it, "Permission", "public", p.Public); !s) return s;
    if (Status s = readText(*it, "Permission", "friend", p.Friend); !s) return s;
    if (Status s = readText(*it, "Permission", "private", p.Private); !s) return s;
    out.Permissions = std::move(p);
  }
  return Status();
}

json encodeToken(const Token& t) {
  // Starting from an object makes a Token with no fields set encode as {} and not as null.
  json j = json::object();
  auto put = [&](const char* key, const std::string& value) {
    // Empty fields are left out: a Token with only Name "ci" becomes {"name": "ci"}.
    if (!value.empty()) j[key] = value;
  };
  put("token", t.Token);
  put("id", t.ID);
  put("name", t.Name);
  put("expires", t.Expires);
  put("resource", t.Resource);
  put("permission", t.Permission);
  put("created", t.Created);
  return j;
}

Status decodeToken(const json& j, Token& out) {
  if (!j.is_object()) return notAnObject(j, "Token");
  // Pairs each JSON key with the field it fills; the first entry spells out the type for the rest.
  // The keys must match those in encodeToken, so a new field has to be added in both.
  for (auto [key, field] : {std::pair<const char*, std::string*>{"token", &out.Token},
                            {"id", &out.ID},
                            {"name", &out.Name},
                            {"expires", &out.Expires},
                            {"resource", &out.Resource},
                            {"permission", &out.Permission},
                            {"created", &out.Created}}) {
    if (Status s = readText(j, "Token", key, *field); !s) return s;
  }
  return Status();
}

}  // namespace brinmoor::brinmoorclient
