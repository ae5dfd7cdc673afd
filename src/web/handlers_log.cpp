// The activity log endpoint: one page of entries, newest first.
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
    list.push_back(app::json::Json{{"when", entry.When}, {"type", entry.Type}, {"log", entry.Log}});
  }
  respondJsend(w, jsend{kSuccess, std::move(list), "", {}});
}

}  // namespace brinmoor::web
