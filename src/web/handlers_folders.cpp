// Folder browsing and the token request: the starting folders and the sub-folders of any folder
// on the local disk and on a server, for the editor's folder pickers, and a named access token.
#include <httplib.h>

#include "app/plain_errors.h"
#include "app/profile_store.h"
#include "base/text.h"
#include "brinmoorclient/token.h"
#include "local/local_entry.h"
#include "platform/current_user.h"
#include "platform/file_path.h"
#include "remote/remote_entry.h"
#include "web/handlers.h"
#include "web/jsend_writer.h"
#include "web/parse_json.h"

namespace brinmoor::web {
namespace {

constexpr const char* kRemoteRoot = "/v1/file/";
constexpr const char* kTokenName = "Brinmoor-Sync";

Status invalidDirPath(std::string_view why) {
  return Status::Error(kInvalidInput, "dirPath " + std::string(why));
}

// A folder path as the page sends it: no control byte anywhere, and, for the local disk, a path
// that does not depend on the program's own working folder.
Status checkDirPath(const std::string& dirPath, bool local) {
  if (base::HasControlByte(dirPath)) {
    return invalidDirPath("must not hold a NUL or other control character");
  }
  if (local && !dirPath.empty() && !platform::IsAbsolutePath(dirPath)) {
    return invalidDirPath("must be an absolute path");
  }
  return Status();
}

Status notThere() {
  return Status::Error("Path does not exist!");
}

Status notAFolder() {
  return Status::Error("Path is not a directory!");
}

// Answers a failed request to the server in plain words with a hint, the raw cause in
// "data": {"details"}; returns false (writing nothing) on success.
bool connectFailed(const Status& error, const std::optional<app::client>& credentials,
                   httplib::Response& w) {
  if (error.ok()) return false;
  const std::string url = credentials && credentials->URL ? *credentials->URL : std::string();
  app::PlainError plain = app::Explain(error, url);
  respondJsend(w,
               jsend{kFailStatus, app::json::Json{{"details", plain.details}}, plain.message, {}});
  return true;
}

// The server connection of the picker: an address that cannot be one is refused before anything
// is asked.
Result<std::shared_ptr<brinmoorclient::Client>> pickerClient(
    const std::optional<app::client>& credentials) {
  if (credentials) {
    if (std::optional<std::string> wrong = app::CheckServerAddress(credentials->URL.value_or(""))) {
      return Status::Error(kInvalidInput, *wrong, InputField{"url"});
    }
  }
  return app::connectClient(credentials);
}

app::json::Json textList(const std::vector<std::string>& texts) {
  app::json::Json list = app::json::Json::array();
  for (const std::string& text : texts) list.push_back(text);
  return list;
}

// The token record with each member left out when empty.
app::json::Json tokenJson(const brinmoorclient::Token& token) {
  app::json::Json out = app::json::Json::object();
  const std::pair<const char*, const std::string*> members[] = {
      {"token", &token.Token},       {"id", &token.ID},
      {"name", &token.Name},         {"expires", &token.Expires},
      {"resource", &token.Resource}, {"permission", &token.Permission},
      {"created", &token.Created}};
  for (const auto& [key, value] : members) {
    if (!value->empty()) out[key] = *value;
  }
  return out;
}

}  // namespace

void localRootGet(const httplib::Request&, httplib::Response& w) {
  Result<std::string> home = platform::CurrentUserHome();
  if (errHandled(home.status(), w)) return;
  std::shared_ptr<local::File> entry = local::File::New(*home);
  respondJsend(w, jsend{kSuccess, app::json::Json(entry->ID()), "", {}});
}

void localGet(const httplib::Request& r, httplib::Response& w) {
  dirListInput input;
  if (errHandled(parseJSON(r, input), w)) return;
  const std::string dirPath = input.DirPath.value_or("");
  if (errHandled(checkDirPath(dirPath, true), w)) return;
  std::shared_ptr<local::File> folder = local::File::New(dirPath);
  if (!folder->Exists() && errHandled(notThere(), w)) return;
  if (!folder->IsDir() && errHandled(notAFolder(), w)) return;
  Result<std::vector<std::shared_ptr<local::File>>> children = folder->Children();
  if (errHandled(children.status(), w)) return;
  std::vector<std::string> folders;
  for (const std::shared_ptr<local::File>& child : *children) {
    if (child->IsDir()) {
      folders.push_back(platform::JoinPath({dirPath, platform::BaseName(child->ID())}));
    }
  }
  respondJsend(w, jsend{kSuccess, textList(folders), "", {}});
}

void remoteRootGet(const httplib::Request& r, httplib::Response& w) {
  dirListInput input;
  if (errHandled(parseJSON(r, input), w)) return;
  Result<std::shared_ptr<brinmoorclient::Client>> server = pickerClient(input.Client);
  if (errHandled(server.status(), w)) return;
  // Asking for the root folder is how the editor checks the connection and the credentials.
  Result<std::shared_ptr<remote::File>> root = remote::File::New(*server, kRemoteRoot);
  if (connectFailed(root.status(), input.Client, w)) return;
  respondJsend(w, jsend{kSuccess, app::json::Json(kRemoteRoot), "", {}});
}

void remoteGet(const httplib::Request& r, httplib::Response& w) {
  dirListInput input;
  if (errHandled(parseJSON(r, input), w)) return;
  const std::string dirPath = input.DirPath.value_or("");
  if (base::IsBlank(dirPath) && errHandled(Status::Error("Invalid path!"), w)) return;
  if (errHandled(checkDirPath(dirPath, false), w)) return;
  Result<std::shared_ptr<brinmoorclient::Client>> server = pickerClient(input.Client);
  if (errHandled(server.status(), w)) return;
  Result<std::shared_ptr<remote::File>> folder = remote::File::New(*server, dirPath);
  if (connectFailed(folder.status(), input.Client, w)) return;
  if (!(*folder)->Exists() && errHandled(notThere(), w)) return;
  if (!(*folder)->IsDir() && errHandled(notAFolder(), w)) return;
  Result<std::vector<std::shared_ptr<remote::File>>> children = (*folder)->Children();
  if (connectFailed(children.status(), input.Client, w)) return;
  // The server's own path of each folder; a name holding "%", "?" or "#" stays whole.
  std::vector<std::string> folders;
  for (const std::shared_ptr<remote::File>& child : *children) {
    if (child->IsDir()) folders.push_back(child->URL());
  }
  respondJsend(w, jsend{kSuccess, textList(folders), "", {}});
}

void tokenPost(const httplib::Request& r, httplib::Response& w) {
  tokenInput input;
  if (errHandled(parseJSON(r, input), w)) return;
  Result<std::shared_ptr<brinmoorclient::Client>> server = pickerClient(input.Client);
  if (errHandled(server.status(), w)) return;
  std::string name = kTokenName;
  if (input.Name) name += ": " + *input.Name;
  Result<brinmoorclient::Token> token = (*server)->NewToken(name, "", "", {});
  if (connectFailed(token.status(), input.Client, w)) return;
  respondJsend(w, jsend{kSuccess, tokenJson(*token), "", {}});
}

}  // namespace brinmoor::web
