/*
 * Maps the profile record to JSON and back, one key per field. ProfileJson nests the result of
 * ClientJson, and DecodeProfile hands the "client" member to DecodeClient. The key texts must
 * agree in both directions, because the profile store writes and reads its records through these
 * functions as well.
 */
#include "app/profile_json.h"

namespace brinmoor::app {
namespace {

json::Json optionalText(const std::optional<std::string>& text) {
  return text ? json::Json(*text) : json::Json(nullptr);
}

}  // namespace

// Password and token go out as they stand; the store's storedJson replaces them with their
// protected form before it writes a record.
json::Json ClientJson(const std::optional<client>& credentials) {
  if (!credentials) return nullptr;
  json::Json out = json::Json::object();
  out["url"] = optionalText(credentials->URL);
  out["user"] = optionalText(credentials->User);
  out["password"] = optionalText(credentials->Password);
  out["token"] = optionalText(credentials->Token);
  return out;
}

json::Json ProfileJson(const profileStore& record) {
  json::Json out = json::Json::object();
  out["name"] = record.Name;
  out["direction"] = record.Direction;
  out["conflictResolution"] = record.ConflictResolution;
  out["ignore"] = record.Ignore ? json::Json(*record.Ignore) : json::Json(nullptr);
  out["conflictDurationSeconds"] = record.ConflictDurationSeconds;
  out["localPath"] = record.LocalPath;
  out["remotePath"] = record.RemotePath;
  out["id"] = record.ID;
  out["active"] = record.Active;
  out["client"] = ClientJson(record.Client);
  return out;
}

Status DecodeClient(const json::Json& value, std::optional<client>& into) {
  if (value.is_null()) {
    into.reset();
    return Status();
  }
  if (Status s = json::ExpectObject(value, "the field \"client\""); !s.ok()) return s;
  // Starts from the credentials already held, so {"password":"x"} changes the password and keeps
  // the url, user and token. Working on a copy leaves `into` unchanged when a field fails.
  client credentials = into.value_or(client{});
  for (Status s :
       {json::Read(value, "url", credentials.URL), json::Read(value, "user", credentials.User),
        json::Read(value, "password", credentials.Password),
        json::Read(value, "token", credentials.Token)}) {
    if (!s.ok()) return s;
  }
  into = std::move(credentials);
  return Status();
}

// Fields are written straight into `into`, and the braced list runs all its reads before the loop
// looks at the first result. If "direction" is a text, the call fails with "name" and "localPath"
// already replaced, so a caller should drop the record on an error. Ranges are not checked here;
// makeProfile does that.
Status DecodeProfile(const json::Json& value, profileStore& into) {
  if (Status s = json::ExpectObject(value, "a profile"); !s.ok()) return s;
  for (Status s :
       {json::Read(value, "name", into.Name), json::Read(value, "direction", into.Direction),
        json::Read(value, "conflictResolution", into.ConflictResolution),
        json::Read(value, "ignore", into.Ignore),
        json::Read(value, "conflictDurationSeconds", into.ConflictDurationSeconds),
        json::Read(value, "localPath", into.LocalPath),
        json::Read(value, "remotePath", into.RemotePath), json::Read(value, "id", into.ID),
        json::Read(value, "active", into.Active)}) {
    if (!s.ok()) return s;
  }
  // An absent "client" gives a null pointer and keeps the credentials, while a JSON null gives a
  // pointer to a null value, for which DecodeClient clears them.
  if (const json::Json* credentials = json::Member(value, "client")) {
    return DecodeClient(*credentials, into.Client);
  }
  return Status();
}

}  // namespace brinmoor::app
