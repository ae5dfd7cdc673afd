// The profile endpoints: list, read, create, change and delete sync profiles, read a profile's
// sync status and state (one or all at once), and take the user's word on a burst of
// deletions. A thin layer over the profile store and the restarts.
#include <httplib.h>

#include "app/profile_json.h"
#include "app/profile_store.h"
#include "app/restarts.h"
#include "base/text.h"
#include "base/time_text.h"
#include "platform/local_time.h"
#include "web/handlers.h"
#include "web/jsend_writer.h"
#include "web/parse_json.h"

namespace brinmoor::web {
namespace {

// The status object of a record: the sync status word and count, then what the profile is doing
// ("state", "detail" and, while a restart is pending, "nextTry").
app::json::Json statusJson(const app::profileStore& record) {
  app::profileStore::SyncStatus status = record.status();
  app::ProfileState state = app::Restarts::Program().State(record);
  app::json::Json data = app::json::Json::object();
  data["status"] = status.word;
  data["count"] = status.count;
  data["state"] = state.word;
  data["detail"] = state.detail;
  if (state.nextTry) data["nextTry"] = platform::FormatRfc3339Local(*state.nextTry);
  return data;
}

}  // namespace

void profileGet(const httplib::Request& r, httplib::Response& w) {
  app::profileStore input;
  if (errHandled(parseJSON(r, input), w)) return;
  if (base::IsBlank(input.ID)) {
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
  if (errHandled(parseRequiredJSON(r, input), w)) return;
  Result<app::profileStore> record = app::newProfile(
      input.Name, input.Direction, input.ConflictResolution, input.ConflictDurationSeconds,
      input.Active, input.Ignore, input.LocalPath, input.RemotePath, input.Client);
  if (errHandled(record.status(), w)) return;
  respondJsend(w, jsend{kSuccess, app::ProfileJson(*record), "", {}});
}

void profilePut(const httplib::Request& r, httplib::Response& w) {
  app::profileStore input;
  if (errHandled(parseRequiredJSON(r, input), w)) return;
  if (errHandled(input.update(), w)) return;
  respondJsend(w, jsend{kSuccess, std::nullopt, "", {}});
}

void profileDelete(const httplib::Request& r, httplib::Response& w) {
  app::profileStore input;
  if (errHandled(parseJSON(r, input), w)) return;
  if (base::IsBlank(input.ID) &&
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
  if (base::IsBlank(input.ID) &&
      errHandled(
          Status::Error("No ID specified. You must specify a profile ID when getting a status."),
          w)) {
    return;
  }
  Result<app::profileStore> record = app::getProfile(input.ID);
  if (errHandled(record.status(), w)) return;
  respondJsend(w, jsend{kSuccess, statusJson(*record), "", {}});
}

void profileStatesGet(const httplib::Request&, httplib::Response& w) {
  Result<std::vector<app::profileStore>> records = app::allProfiles();
  if (errHandled(records.status(), w)) return;
  app::json::Json data = app::json::Json::object();
  for (const app::profileStore& record : *records) data[record.ID] = statusJson(record);
  respondJsend(w, jsend{kSuccess, std::move(data), "", {}});
}

void profileDeletionsPost(const httplib::Request& r, httplib::Response& w) {
  Result<std::optional<app::json::Json>> input = ReadInput(r);
  if (errHandled(input.status(), w)) return;
  std::string id;
  std::string action;
  if (*input) {
    if (errHandled(app::json::ExpectObject(**input, "the answer"), w)) return;
    if (errHandled(app::json::Read(**input, "id", id), w)) return;
    if (errHandled(app::json::Read(**input, "action", action), w)) return;
  }
  if (base::IsBlank(id) &&
      errHandled(Status::Error("No ID specified. You must specify a profile ID."), w)) {
    return;
  }
  syncer::DeletionMode mode = syncer::DeletionMode::kAsk;
  if (action == "continue") {
    mode = syncer::DeletionMode::kGoOn;
  } else if (action == "restore") {
    mode = syncer::DeletionMode::kRestore;
  } else if (errHandled(Status::Error("The action must be \"continue\" or \"restore\""), w)) {
    return;
  }
  Result<app::profileStore> record = app::getProfile(id);
  if (errHandled(record.status(), w)) return;
  if (errHandled(app::Restarts::Program().Confirm(record->ID, mode), w)) return;
  respondJsend(w, jsend{kSuccess, std::nullopt, "", {}});
}

}  // namespace brinmoor::web
