// The stand-in server: the Brinmoor server's REST interface as the client uses it, over one
// folder on disk.
//
//   GET    /v1/properties/file/PATH    the record of a file or folder
//   GET    /v1/properties/file/PATH/   the records of a folder's entries
//   GET    /v1/file/PATH               a file's bytes, streamed from disk
//   POST   /v1/file/FOLDER             multipart: a new file in FOLDER (never replaces one),
//                                      its time from Bm-Modified; otherwise: creates FOLDER
//   PUT    /v1/file/FOLDER             multipart: replaces (or creates) the file in FOLDER
//   PUT    /v1/file/PATH               {"move": "/v1/file/DEST"}: moves PATH to DEST
//   DELETE /v1/file/PATH               removes a file, or a folder with all it holds
//   POST   /v1/auth/token/             issues an access token
//   *      /_devserver/faults          the fault rules, with --faults only (faults.h)
//   GET    /_devserver/requests        the requests taken so far by kind, with --faults only
//   DELETE /_devserver/requests        sets those counts back to zero (request_counts.h)
//
// Every answer is a JSend envelope except a download's bytes. Every request needs Basic
// authentication. A folder, an upload or a move whose parent folder is missing is answered 404;
// nothing is created on the way. Uploads go to a file without a name (or a temporary file) in
// the target folder and are linked or renamed into place when complete, so a cut-off upload never
// leaves a partial file under its name.
//
// Requests run on the HTTP server's threads; the server's own state (tokens, fault rules) has
// its own locks.
#pragma once

#include <httplib.h>

#include <memory>

#include "credentials.h"
#include "faults.h"
#include "options.h"
#include "request_counts.h"
#include "tree.h"

namespace brinmoor::devserver {

class Server {
 public:
  explicit Server(const Options& options);

  // Binds the listening socket; the port, or -1.
  int Bind();
  // Serves until Stop.
  bool Listen();
  void Stop();

 private:
  struct Target;

  httplib::Server::HandlerResponse before(const httplib::Request& req, httplib::Response& res);
  void after(const httplib::Request& req, httplib::Response& res);
  void handle(const httplib::Request& req, httplib::Response& res,
              const httplib::ContentReader* reader);

  void properties(const Target& t, httplib::Response& res);
  void download(const Target& t, httplib::Response& res);
  void upload(const httplib::Request& req, const Target& t, httplib::Response& res,
              const httplib::ContentReader& reader, bool replace);
  void newFolder(const Target& t, httplib::Response& res);
  void move(const Target& t, httplib::Response& res, const httplib::ContentReader& reader);
  void remove(const Target& t, httplib::Response& res);
  void token(httplib::Response& res, const httplib::ContentReader& reader);
  void faults(const httplib::Request& req, httplib::Response& res,
              const httplib::ContentReader* reader);
  void requests(const httplib::Request& req, httplib::Response& res);

  Options options_;
  Tree tree_;
  Credentials credentials_;
  Faults faults_;
  RequestCounts counts_;
  httplib::Server http_;
};

}  // namespace brinmoor::devserver
