// The JSON handlers of the local web interface, one per route and method (the route table is in
// router.cpp). Each reads its input with parseJSON, does its work through the profile store, the
// activity log, the entries and the server client, and answers a JSend envelope; every failure
// is answered by errHandled, so with "error" and HTTP 500.
//
// Private to the web module. Threading: handlers run on the server's request threads, many at
// once; they keep no state of their own.
#pragma once

#include "web/assets.h"

namespace brinmoor::web {

// Folder browsing and tokens.
void localRootGet(const httplib::Request& r, httplib::Response& w);
void localGet(const httplib::Request& r, httplib::Response& w);
void remoteRootGet(const httplib::Request& r, httplib::Response& w);
void remoteGet(const httplib::Request& r, httplib::Response& w);
void tokenPost(const httplib::Request& r, httplib::Response& w);

// Profiles, their status and the activity log.
void profileGet(const httplib::Request& r, httplib::Response& w);
void profilePost(const httplib::Request& r, httplib::Response& w);
void profilePut(const httplib::Request& r, httplib::Response& w);
void profileDelete(const httplib::Request& r, httplib::Response& w);
void profileStatusGet(const httplib::Request& r, httplib::Response& w);
void profileStatesGet(const httplib::Request& r, httplib::Response& w);
void profileDeletionsPost(const httplib::Request& r, httplib::Response& w);
void profilePatch(const httplib::Request& r, httplib::Response& w);
void profileSyncNowPost(const httplib::Request& r, httplib::Response& w);
void profileRetryNowPost(const httplib::Request& r, httplib::Response& w);
void patternCheckPost(const httplib::Request& r, httplib::Response& w);
void logGet(const httplib::Request& r, httplib::Response& w);

}  // namespace brinmoor::web
