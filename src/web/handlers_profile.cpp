// The profile endpoints: list, read, create, change and delete sync profiles, and read a
// profile's sync status. A thin layer over the profile store.
#include <httplib.h>

#include "app/profile_json.h"
#include "app/profile_store.h"
#include "util/text.h"
#include "web/handlers.h"
#include "web/jsend_writer.h"
#include "web/parse_json.h"

namespace brinmoor::web {
void profileGet(const httplib::Request& r, httplib::Response& w) {
  app::profileStore input;
  if (errHandled(parseJSON(r, input), w)) return;
  if (util::IsBlank(input.ID)) {
    Result<std::vector<app::profileStore>> records = app::allProfiles();
    if (errHandled(records.status(), w)) return;
    // With no profile stored the list is unset: "data" is null.
    app::json::Json list = records->empty() ? app::json::Json(nullptr) : app::json::Json::array();
    for (const app::profileStore& record : *records) list.push_back(app::ProfileJson(record));
    respondJsend(w, jsend{kSuccess, std::move(list), "", {}});
    return;
  }
  Result<app::profileStore> record = app::getProfile(input.ID);
  if (errHandled(record.status(), w)) return;
  respondJsend(w, jsend{kSuccess, app::ProfileJson(*record), "", {}});
}

void profilePost(const httplib::Request& r, httplib::Response& w) {
  app::profileStore input;
  if (errHandled(parseJSON(r, input), w)) return;
  Result<app::profileStore> record = app::newProfile(
      input.Name, input.Direction, input.ConflictResolution, input.ConflictDurationSeconds,
      input.Active, input.Ignore, input.LocalPath, input.RemotePath, input.Client);
  if (errHandled(record.status(), w)) return;
  respondJsend(w, jsend{kSuccess, app::ProfileJson(*record), "", {}});
}

void profilePut(const httplib::Request& r, httplib::Response& w) {
  app::profileStore input;
  if (errHandled(parseJSON(r, input), w)) return;
  if (errHandled(input.update(), w)) return;
  respondJsend(w, jsend{kSuccess, std::nullopt, "", {}});
}

void profileDelete(const httplib::Request& r, httplib::Response& w) {
  app::profileStore input;
  if (errHandled(parseJSON(r, input), w)) return;
  if (util::IsBlank(input.ID) &&
      errHandled(Status::Error("No ID specified. You must specify a profile ID."), w)) {
    return;
  }
  Result<app::profileStore> record = app::getProfile(input.ID);
  if (errHandled(record.status(), w)) return;
  if (errHandled(record->deleteRecord(), w)) return;
  respondJsend(w, jsend{kSuccess, std::nullopt, "", {}});
}

void profileStatusGet(const httplib::Request& r, httplib::Response& w) {
  app::profileStore input;
  if (errHandled(parseJSON(r, input), w)) return;
  if (util::IsBlank(input.ID) &&
      errHandled(
          Status::Error("No ID specified. You must specify a profile ID when getting a status."),
          w)) {
    return;
  }
  Result<app::profileStore> record = app::getProfile(input.ID);
  if (errHandled(record.status(), w)) return;
  app::profileStore::SyncStatus status = record->status();
  app::json::Json data = app::json::Json::object();
  data["status"] = status.word;
  data["count"] = status.count;
  respondJsend(w, jsend{kSuccess, std::move(data), "", {}});
}

}  // namespace brinmoor::web
