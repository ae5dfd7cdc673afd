// The profile endpoints: list, read, create, change and delete sync profiles, read a profile's
// sync status and state (one or all at once), and take the user's word on a burst of
// deletions. A thin layer over the profile store and the restarts.
#include <httplib.h>

#include "app/profile_json.h"
#include "app/profile_store.h"
#include "app/profile_view.h"
#include "app/restarts.h"
#include "app/retry.h"
#include "app/started_profiles.h"
#include "base/text.h"
#include "base/time_text.h"
#include "platform/local_time.h"
#include "web/handlers.h"
#include "web/jsend_writer.h"
#include "web/parse_json.h"

namespace brinmoor::web {
namespace {

// The status object of a record: the sync status word and count, what the profile is doing
// ("state", "detail", "nextTry") and the honest state of its row (app/profile_view.h).
app::json::Json statusJson(const app::profileStore& record) {
  return app::ProfileStateJson(record);
}

// The "id" of a body {"id": ...}; fails when it is missing or blank.
Result<std::string> readID(const httplib::Request& r) {
  Result<std::optional<app::json::Json>> input = ReadInput(r);
  if (!input) return input.status();
  std::string id;
  if (*input) {
    if (Status s = app::json::ExpectObject(**input, "the request"); !s.ok()) return s;
    if (Status s = app::json::Read(**input, "id", id); !s.ok()) return s;
  }
  if (base::IsBlank(id)) return Status::Error("No ID specified. You must specify a profile ID.");
  return id;
}

}  // namespace

void profileGet(const httplib::Request& r, httplib::Response& w) {
  app::profileStore input;
  if (errHandled(parseJSON(r, input), w)) return;
  // An empty input also ends up here, because parseJSON then leaves the record as constructed, so
  // a plain GET without a query asks for the whole list.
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
  // An ID sent in the body is not passed on; the answer carries the record that newProfile
  // returned, not the one decoded from the request.
  Result<app::profileStore> record = app::newProfile(
      input.Name, input.Direction, input.ConflictResolution, input.ConflictDurationSeconds,
      input.Active, input.Ignore, input.LocalPath, input.RemotePath, input.Client);
  if (errHandled(record.status(), w)) return;
  respondJsend(w, jsend{kSuccess, app::ProfileJson(*record), "", {}});
}

void profilePut(const httplib::Request& r, httplib::Response& w) {
  app::profileStore input;
  if (errHandled(parseRequiredJSON(r, input), w)) return;
  // update() is called on the record decoded from the body, with nothing loaded from the store
  // first, so a key the client leaves out reaches it with profileStore's initial value.
  // profilePatch goes the other way and starts from the stored record.
  if (errHandled(input.update(), w)) return;
  respondJsend(w, jsend{kSuccess, std::nullopt, "", {}});
}

void profileDelete(const httplib::Request& r, httplib::Response& w) {
  app::profileStore input;
  if (errHandled(parseJSON(r, input), w)) return;
  // errHandled returns true for every error, so the right side of && both writes the answer and
  // makes the condition true; with an ID present it is not evaluated and nothing is written. The
  // checks further down use the same form.
  if (base::IsBlank(input.ID) &&
      errHandled(Status::Error("No ID specified. You must specify a profile ID."), w)) {
    return;
  }
  // The record is loaded before the deletion, so an ID that getProfile refuses ends here and
  // deleteRecord() works on what the store returned.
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
  // The keys are the profile IDs and each value is what profileStatusGet answers for that profile.
  // Starting from object() makes an empty store answer {}, where profileGet answers null.
  app::json::Json data = app::json::Json::object();
  for (const app::profileStore& record : *records) data[record.ID] = statusJson(record);
  respondJsend(w, jsend{kSuccess, std::move(data), "", {}});
}

void profileDeletionsPost(const httplib::Request& r, httplib::Response& w) {
  Result<std::optional<app::json::Json>> input = ReadInput(r);
  if (errHandled(input.status(), w)) return;
  std::string id;
  std::string action;
  // Without input both strings stay empty and the ID check, which comes first, gives the answer.
  // The action is judged only once an ID is there.
  if (*input) {
    if (errHandled(app::json::ExpectObject(**input, "the answer"), w)) return;
    if (errHandled(app::json::Read(**input, "id", id), w)) return;
    if (errHandled(app::json::Read(**input, "action", action), w)) return;
  }
  if (base::IsBlank(id) &&
      errHandled(Status::Error("No ID specified. You must specify a profile ID."), w)) {
    return;
  }
  // kAsk is only a starting value and does not reach Confirm: the chain below replaces it or
  // returns. The words are compared exactly, so "Continue" is refused like an empty action.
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

void profilePatch(const httplib::Request& r, httplib::Response& w) {
  Result<std::optional<app::json::Json>> input = ReadInput(r);
  if (errHandled(input.status(), w)) return;
  std::string id;
  bool active = false;
  if (*input) {
    if (errHandled(app::json::ExpectObject(**input, "the change"), w)) return;
    if (errHandled(app::json::Read(**input, "id", id), w)) return;
    // An absent key would leave active at false and pause a profile that the client only named, so
    // {"id": "a"} is refused. Member is needed for this, since Read accepts an absent key. With no
    // input at all the check is skipped, but the blank ID then ends the request before a record is
    // loaded.
    if (app::json::Member(**input, "active") == nullptr &&
        errHandled(Status::Error(kInvalidInput, "active must be given as true or false"), w)) {
      return;
    }
    if (errHandled(app::json::Read(**input, "active", active), w)) return;
  }
  if (base::IsBlank(id) &&
      errHandled(Status::Error("No ID specified. You must specify a profile ID."), w)) {
    return;
  }
  Result<app::profileStore> record = app::getProfile(id);
  if (errHandled(record.status(), w)) return;
  // Just this field changes on the stored record, so update() gets the other settings as they were
  // loaded.
  record->Active = active;
  if (errHandled(record->update(), w)) return;
  respondJsend(w, jsend{kSuccess, std::nullopt, "", {}});
}

void profileSyncNowPost(const httplib::Request& r, httplib::Response& w) {
  Result<std::string> id = readID(r);
  if (errHandled(id.status(), w)) return;
  Result<app::profileStore> record = app::getProfile(*id);
  if (errHandled(record.status(), w)) return;
  if (!record->Active &&
      errHandled(Status::Error("This sync profile is paused: resume it to synchronise it"), w)) {
    return;
  }
  // The shared_ptr holds the instance for the length of the call, even if the profile is stopped
  // meanwhile. With no instance the state decides: a profile awaiting confirmation is left alone,
  // any other is woken. Success is answered in all three cases, so it does not tell the client
  // which of them happened.
  if (std::shared_ptr<syncer::Profile> instance =
          app::StartedProfiles::Program().Instance(record->ID)) {
    instance->RescanNow();
  } else if (app::Restarts::Program().State(*record).word != app::kStateAwaitingConfirmation) {
    // Not running (it could not start, or a folder was missing): it is tried again now.
    app::Restarts::Program().Wake(record->ID);
  }
  // A JSON null differs from std::nullopt here: this answer contains "data": null, while the one
  // of profilePatch has no "data" key.
  respondJsend(w, jsend{kSuccess, app::json::Json(nullptr), "", {}});
}

void profileRetryNowPost(const httplib::Request& r, httplib::Response& w) {
  Result<std::string> id = readID(r);
  if (errHandled(id.status(), w)) return;
  Result<app::profileStore> record = app::getProfile(*id);
  if (errHandled(record.status(), w)) return;
  app::RetryNow(record->ID);
  // The items whose retries ran out wait for a compare of the trees: it comes now. Only then: a
  // compare beside the hurried retries would act on their very files, and the one of the two
  // that loses would list its item as failed again.
  if (std::shared_ptr<syncer::Profile> instance =
          app::StartedProfiles::Program().Instance(record->ID)) {
    instance->RescanNowIfAsked();
  }
  respondJsend(w, jsend{kSuccess, app::json::Json(nullptr), "", {}});
}

void patternCheckPost(const httplib::Request& r, httplib::Response& w) {
  Result<std::optional<app::json::Json>> input = ReadInput(r);
  if (errHandled(input.status(), w)) return;
  std::string pattern;
  if (*input) {
    if (errHandled(app::json::ExpectObject(**input, "the pattern"), w)) return;
    if (errHandled(app::json::Read(**input, "pattern", pattern), w)) return;
  }
  Status checked = app::CheckIgnorePattern(pattern);
  if (!checked.ok()) {
    // Answered directly, because errHandled would pick "error" and 500 for a Status that is not of
    // kind kInvalidInput. A refused pattern is thus "fail" and 400 whatever its kind, and "data"
    // names the field for the page.
    respondJsend(w, jsend{kFailStatus, app::json::Json{{"field", "ignore"}}, checked.text(), {}});
    return;
  }
  respondJsend(w, jsend{kSuccess, app::json::Json(nullptr), "", {}});
}

}  // namespace brinmoor::web
