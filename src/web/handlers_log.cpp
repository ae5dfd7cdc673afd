// The activity log endpoint: one page of entries, newest first, each with the profile it names,
// how often it repeated and when it was written last.
#include <httplib.h>

#include "log/activity_log.h"
#include "web/handlers.h"
#include "web/jsend_writer.h"
#include "web/parse_json.h"

namespace brinmoor::web {

void logGet(const httplib::Request& r, httplib::Response& w) {
  logInput input;
  if (errHandled(parseJSON(r, input), w)) return;
  Result<std::vector<log::Entry>> entries = log::Get(input.Type, input.Page);
  if (errHandled(entries.status(), w)) return;
  app::json::Json list = app::json::Json::array();
  for (const log::Entry& entry : *entries) {
    app::json::Json item{{"when", entry.When}, {"type", entry.Type}, {"log", entry.Log}};
    if (!entry.Profile.empty()) item["profile"] = entry.Profile;
    item["count"] = entry.Count;
    item["last"] = entry.Last.empty() ? entry.When : entry.Last;
    list.push_back(std::move(item));
  }
  respondJsend(w, jsend{kSuccess, std::move(list), "", {}});
}

}  // namespace brinmoor::web
