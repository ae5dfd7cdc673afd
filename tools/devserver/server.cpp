#include "server.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>

#include "base/time_text.h"
#include "base/url_text.h"

namespace brinmoor::devserver {
namespace {

namespace fs = std::filesystem;
using httplib::Request;
using httplib::Response;

// Each open connection holds a thread while it waits for its next request, so there are
// threads enough for every idle connection a test's clients keep, and idle ones are closed
// after a few seconds.
constexpr std::size_t kThreads = 128;
constexpr time_t kKeepAliveSeconds = 5;
// Also the size of a buffer on the stack in download, so a larger value costs stack in the pool's
// threads.
constexpr std::size_t kChunk = 256 * 1024;
constexpr std::size_t kMaxJsonBody = 64 * 1024;
// A header used only inside the server: before() sets it, upload() reads it, and after() takes it
// off before the answer is sent.
constexpr const char* kFaultMark = "X-Devserver-Fault";
// Paths below this are exempt from the fault rules. Otherwise a rule for any method and the prefix
// "/" would also hit the DELETE meant to clear it.
constexpr std::string_view kTestPaths = "/_devserver/";
constexpr std::string_view kFaultsPath = "/_devserver/faults";
constexpr std::string_view kRequestsPath = "/_devserver/requests";

// Linux file names and messages may hold bytes that are not UTF-8. A strict dump would throw on
// them; this one puts the replacement character in their place.
std::string quoted(const std::string& text) {
  return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The data goes in as it stands, so it must already be JSON text; operations with nothing to
// return pass "null".
void success(Response& res, int code, const std::string& dataJson) {
  res.status = code;
  res.set_content("{\"status\":\"success\",\"data\":" + dataJson + "}", "application/json");
}

// For refusals that lie in the request; error() is for failures on the server's side and carries
// no data member.
void fail(Response& res, int code, const std::string& message) {
  res.status = code;
  res.set_content("{\"status\":\"fail\",\"data\":null,\"message\":" + quoted(message) + "}",
                  "application/json");
}

void error(Response& res, int code, const std::string& message) {
  res.status = code;
  res.set_content("{\"status\":\"error\",\"message\":" + quoted(message) + "}", "application/json");
}

void notFound(Response& res) {
  fail(res, 404, "Path not found");
}

// An open file descriptor, closed with its owner.
struct Fd {
  // Takes over the descriptor. A negative value, from a failed open, is allowed and never closed.
  explicit Fd(int value) : fd(value) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  // A copy would close the same number twice, and by then the number may belong to a file another
  // thread has opened.
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int fd;
};

bool writeAll(int fd, const char* data, std::size_t n) {
  while (n > 0) {
    // write() may take less than it was given: if 600 of 1000 bytes go out, the next round starts
    // at byte 600 with 400 left. On failure errno is left for the caller's message.
    ssize_t w = ::write(fd, data, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

// A filename parameter as the part header carried it: backslash escapes undone.
std::string unquote(const std::string& name) {
  std::string out;
  for (std::size_t i = 0; i < name.size(); ++i) {
    // The character after a backslash is taken as it stands, so a\"b becomes a"b and a\\b becomes
    // a\b. A single backslash at the very end is kept.
    if (name[i] == '\\' && i + 1 < name.size()) ++i;
    out += name[i];
  }
  return out;
}

bool isMultipart(const Request& req) {
  return req.get_header_value("Content-Type").starts_with("multipart/form-data");
}

// Reads a small body whole; false when it is larger than kMaxJsonBody or cut off.
bool readSmallBody(const httplib::ContentReader& reader, std::string& body) {
  bool tooLarge = false;
  bool ok = reader([&](const char* data, std::size_t n) {
    // Checked before the append, so a body of exactly 65536 bytes passes and one byte more stops
    // the read.
    if (body.size() + n > kMaxJsonBody) {
      tooLarge = true;
      return false;
    }
    body.append(data, n);
    return true;
  });
  return ok && !tooLarge;
}

// Opens the file an upload is written to in `folder`: for a new file one without a name, which
// takes its name by link() once complete, so the folder's lock is not held while an inode is
// found; for a replacement (or where unnamed files are not to be had) a temporary file whose
// name goes into `tempPath`. -1 with errno on failure.
int openUploadFile(const fs::path& folder, bool replace, std::string& tempPath) {
  if (!replace) {
    // The unnamed file disappears when its descriptor is closed without a link, so a failed upload
    // leaves nothing behind. tempPath stays empty, which is how upload() tells the two kinds
    // apart.
    int fd = ::open(folder.c_str(), O_WRONLY | O_TMPFILE | O_CLOEXEC, 0644);
    if (fd >= 0) {
      ::fchmod(fd, 0644);  // whatever the umask, as for the named file
      return fd;
    }
    // These errors mean that the file system or the kernel has no unnamed files, so a named one is
    // tried. Others, such as a full disk or a missing permission, are reported at once.
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return -1;
  }
  // The temporary file lies in the target folder because rename() and link() work only within one
  // file system. mkstemp writes the chosen name over the X's, in tempPath itself.
  tempPath = (folder / (std::string(kUploadPrefix) + "XXXXXX")).string();
  int fd = ::mkstemp(tempPath.data());
  if (fd < 0) {
    tempPath.clear();
    return -1;
  }
  ::fchmod(fd, 0644);  // mkstemp makes it private to the owner
  return fd;
}

// Replaces the answer by one whose body stops half-way and whose connection is then dropped.
void cutOff(Response& res) {
  // Shared with the provider below, which runs after this function has returned.
  auto body = std::make_shared<std::string>(std::move(res.body));
  std::string type = res.get_header_value("Content-Type");
  if (res.content_provider_) {
    std::size_t length = res.content_length_;
    auto inner = std::move(res.content_provider_);
    res.content_provider_ = [inner, length](std::size_t offset, std::size_t n,
                                            httplib::DataSink& sink) {
      // The announced length stays whole while only half is sent. For a download of 1048576 bytes
      // the half is 524288: two chunks of 262144 go out, then the call at offset 524288 returns
      // false and the connection drops.
      if (offset >= length / 2) return false;
      return inner(offset, std::min(n, length / 2 - offset), sink);
    };
    return;
  }
  // set_content_provider adds the type again, and the old entry would be sent beside it.
  res.headers.erase("Content-Type");
  res.set_content_provider(std::max<std::size_t>(body->size(), 2),
                           type.empty() ? "application/json" : type,
                           [body](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                             // The length given above is at least 2 and always more than this
                             // half, so even an empty or one-byte body comes up short.
                             std::size_t half = body->size() / 2;
                             if (offset < half) sink.write(body->data() + offset, half - offset);
                             return false;
                           });
}

}  // namespace

// The path of a request, decoded and split: its area (properties, file, token, faults), the
// elements below the area, and whether it ended in a slash.
struct Server::Target {
  // kUnknown is answered with 404, a known area asked with a method it does not serve with 405.
  enum class Area { kProperties, kFile, kToken, kFaults, kRequests, kUnknown };
  Area area = Area::kUnknown;
  std::vector<std::string> elements;
  // Only properties looks at it: with the slash a folder gives its listing, without it its own
  // record.
  bool trailingSlash = false;
  std::string path;  // decoded
};

Server::Server(const Options& options)
    : options_(options),
      tree_(options.root, options.times),
      credentials_(options.user, options.password, options.times) {
  http_.new_task_queue = [] { return new httplib::ThreadPool(kThreads); };
  // With a count this high a connection ends by standing idle rather than by the number of its
  // requests.
  http_.set_keep_alive_max_count(100000);
  http_.set_keep_alive_timeout(kKeepAliveSeconds);
  http_.set_read_timeout(30);
  http_.set_write_timeout(30);
  http_.set_tcp_nodelay(true);
  http_.set_pre_routing_handler(
      [this](const Request& req, Response& res) { return before(req, res); });
  http_.set_post_routing_handler([this](const Request& req, Response& res) { after(req, res); });
  // Get handlers serve HEAD as well. GET and DELETE pass no reader; POST and PUT get one, so that
  // a large upload is written to disk as it arrives and not gathered in memory first.
  http_.Get(".*", [this](const Request& req, Response& res) { handle(req, res, nullptr); });
  http_.Delete(".*", [this](const Request& req, Response& res) { handle(req, res, nullptr); });
  http_.Post(".*", [this](const Request& req, Response& res, const httplib::ContentReader& r) {
    handle(req, res, &r);
  });
  http_.Put(".*", [this](const Request& req, Response& res, const httplib::ContentReader& r) {
    handle(req, res, &r);
  });
}

// Returns the port really bound, which differs from the option when that is 0, or -1 on failure.
int Server::Bind() {
  // Port 0 asks for any free one.
  if (options_.port == 0) return http_.bind_to_any_port(options_.host);
  return http_.bind_to_port(options_.host, options_.port) ? options_.port : -1;
}

bool Server::Listen() {
  return http_.listen_after_bind();
}

void Server::Stop() {
  // Requests held by a delay rule would keep the server from ending.
  faults_.Clear();
  http_.stop();
}

httplib::Server::HandlerResponse Server::before(const Request& req, Response& res) {
  using HR = httplib::Server::HandlerResponse;
  // Comes before the fault rules, so a request that is not let in uses up no rule's count. The
  // connection is closed because the request's body has not been read.
  if (!credentials_.Check(req.get_header_value("Authorization"))) {
    res.set_header("WWW-Authenticate", "Basic realm=\"brinmoor\"");
    res.set_header("Connection", "close");
    fail(res, 401, "Invalid user and / or password");
    return HR::Handled;
  }
  if (!options_.faults || req.path.starts_with(kTestPaths)) return HR::Unhandled;
  std::optional<Fault> f = faults_.Take(req.method, req.path);
  if (!f) return HR::Unhandled;
  switch (f->action) {
    case Fault::Action::kStatus:
      // The body of the request is left unread, so the connection cannot carry another.
      res.set_header("Connection", "close");
      // The answer takes the shape a real one with that code has: 503 goes out as an error, 404 as
      // a fail.
      if (f->status >= 500) {
        error(res, f->status, "Injected fault");
      } else {
        fail(res, f->status, "Injected fault");
      }
      return HR::Handled;
    case Fault::Action::kDelay:
      // Waits on the request's own pool thread; afterwards the request is served as usual.
      faults_.Wait(f->delay);
      return HR::Unhandled;
    case Fault::Action::kReset:
      // Only upload() tells this mark from the lost answer and stops half-way through the body.
      // Other operations are carried out in full under either mark, and only their answer is cut.
      res.set_header(kFaultMark, "reset");
      return HR::Unhandled;
    case Fault::Action::kLoseAnswer:
      res.set_header(kFaultMark, "lose-answer");
      return HR::Unhandled;
  }
  return HR::Unhandled;
}

void Server::after(const Request&, Response& res) {
  if (!res.has_header(kFaultMark)) return;
  res.headers.erase(kFaultMark);
  res.set_header("Connection", "close");
  cutOff(res);
}

void Server::handle(const Request& req, Response& res, const httplib::ContentReader* reader) {
  // Taken from the undecoded target, since the checks below must see the escapes. Without a query
  // find() gives npos and the whole target is kept.
  std::string raw = req.target.substr(0, req.target.find('?'));
  // An encoded slash or backslash would let one element stand for several.
  std::string lower = raw;
  // Escapes may be written in either case, so %2F and %2f must both be caught. A decoded %00 would
  // end the path early in the system calls.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower.find("%2f") != std::string::npos || lower.find("%5c") != std::string::npos ||
      lower.find("%00") != std::string::npos || raw.find('\\') != std::string::npos) {
    return fail(res, 400, "Invalid path");
  }
  Result<std::string> decoded = base::PathUnescape(raw);
  if (!decoded) return fail(res, 400, "Invalid path");

  Target t;
  t.path = *decoded;
  t.trailingSlash = t.path.size() > 1 && t.path.back() == '/';
  std::vector<std::string> parts;
  // Empty elements are dropped: "/v1/file//a/b/" gives v1, file, a and b. The slash at the end has
  // been noted above.
  for (std::size_t i = 0; i < t.path.size();) {
    std::size_t end = t.path.find('/', i);
    if (end == std::string::npos) end = t.path.size();
    if (end > i) parts.push_back(t.path.substr(i, end - i));
    i = end + 1;
  }
  auto startsWith = [&](std::initializer_list<const char*> head) {
    if (parts.size() < head.size()) return false;
    std::size_t k = 0;
    for (const char* h : head) {
      if (parts[k++] != h) return false;
    }
    return true;
  };
  std::size_t skip = 0;
  // For "/v1/properties/file/docs/a.txt" the first three parts are skipped and the elements are
  // docs and a.txt.
  if (startsWith({"v1", "properties", "file"})) {
    t.area = Target::Area::kProperties;
    skip = 3;
  } else if (startsWith({"v1", "file"})) {
    t.area = Target::Area::kFile;
    skip = 2;
  } else if (parts.size() == 3 && startsWith({"v1", "auth", "token"})) {
    t.area = Target::Area::kToken;
    skip = 3;
  } else if (options_.faults && t.path.starts_with(kFaultsPath) && parts.size() == 2) {
    // Without --faults this area and the next do not exist, and their paths end in the 404 for
    // unknown ones.
    t.area = Target::Area::kFaults;
    skip = 2;
  } else if (options_.faults && t.path.starts_with(kRequestsPath) && parts.size() == 2) {
    t.area = Target::Area::kRequests;
    skip = 2;
  }
  t.elements.assign(parts.begin() + static_cast<std::ptrdiff_t>(skip), parts.end());

  const std::string& m = req.method;
  using Kind = RequestCounts::Kind;
  // Requests are counted before they are carried out, so those that fail count too. A request
  // answered by a status fault never gets here and is not counted.
  switch (t.area) {
    case Target::Area::kProperties:
      if (m == "GET" || m == "HEAD") {
        counts_.Count(t.trailingSlash ? Kind::kListing : Kind::kProperty);
        return properties(t, res);
      }
      break;
    case Target::Area::kFile:
      if (m == "GET" || m == "HEAD") {
        counts_.Count(Kind::kDownload);
        return download(t, res);
      }
      if (m == "DELETE") {
        counts_.Count(Kind::kDelete);
        return remove(t, res);
      }
      // The content type decides what the path means: for a multipart body it is the folder to
      // upload into, otherwise the folder to make (POST) or the item to move (PUT).
      if ((m == "POST" || m == "PUT") && isMultipart(req)) {
        counts_.Count(Kind::kUpload);
        return upload(req, t, res, *reader, m == "PUT");
      }
      if (m == "POST") {
        counts_.Count(Kind::kFolder);
        return newFolder(t, res);
      }
      if (m == "PUT") {
        counts_.Count(Kind::kMove);
        return move(t, res, *reader);
      }
      break;
    case Target::Area::kToken:
      if (m == "POST") {
        counts_.Count(Kind::kToken);
        return token(res, *reader);
      }
      break;
    case Target::Area::kFaults:
      return faults(req, res, reader);
    case Target::Area::kRequests:
      return requests(req, res);
    case Target::Area::kUnknown:
      return fail(res, 404, "Not found");
  }
  fail(res, 405, "Method Not Allowed");
}

void Server::properties(const Target& t, Response& res) {
  Result<fs::path> p = tree_.Resolve(t.elements);
  if (!p) return fail(res, 400, p.status().text());
  struct stat st;
  if (::stat(p->c_str(), &st) != 0) return notFound(res);
  if (!t.trailingSlash) return success(res, 200, tree_.RecordJson(t.elements, st));
  if (!S_ISDIR(st.st_mode)) return fail(res, 400, "Not a folder");
  Result<std::string> listing = tree_.ListingJson(*p, t.elements);
  if (!listing) return error(res, 500, listing.status().text());
  success(res, 200, *listing);
}

void Server::download(const Target& t, Response& res) {
  Result<fs::path> p = tree_.Resolve(t.elements);
  if (!p) return fail(res, 400, p.status().text());
  // The provider below runs after this method has returned, so it shares the descriptor, which is
  // closed when the last holder goes.
  auto fd = std::make_shared<Fd>(::open(p->c_str(), O_RDONLY | O_CLOEXEC));
  if (fd->fd < 0) return errno == ENOENT ? notFound(res) : error(res, 500, std::strerror(errno));
  struct stat st;
  // Asked of the open descriptor, not the path, so size and type belong to the file being sent
  // even if an upload replaces the name meanwhile.
  if (::fstat(fd->fd, &st) != 0) return error(res, 500, std::strerror(errno));
  // Opening a folder read-only succeeds, so it has to be recognised here.
  if (S_ISDIR(st.st_mode)) return fail(res, 400, "Path is a folder");
  res.status = 200;
  res.set_content_provider(
      static_cast<std::size_t>(st.st_size), "application/octet-stream",
      [fd](std::size_t offset, std::size_t n, httplib::DataSink& sink) {
        char buffer[kChunk];
        // Reads at the offset asked for, at most one chunk a call: 600000 bytes go out as 262144,
        // 262144 and 75712.
        ssize_t got = ::pread(fd->fd, buffer, std::min(n, kChunk), static_cast<off_t>(offset));
        if (got <= 0) return false;  // the file shrank or failed: the connection is dropped
        return sink.write(buffer, static_cast<std::size_t>(got));
      });
}

void Server::upload(const Request& req, const Target& t, Response& res,
                    const httplib::ContentReader& reader, bool replace) {
  // An upload refused before its body is read leaves that body on the connection, which then
  // cannot carry another request.
  auto refuse = [&](int code, const std::string& message) {
    res.set_header("Connection", "close");
    fail(res, code, message);
  };
  Result<fs::path> folder = tree_.Resolve(t.elements);
  if (!folder) return refuse(400, folder.status().text());
  struct stat st;
  if (::stat(folder->c_str(), &st) != 0) return refuse(404, "Folder not found");
  if (!S_ISDIR(st.st_mode)) return refuse(400, "Not a folder");

  // Stays zero without the header, and the file then keeps the time at which it was written.
  base::Time modified{};
  if (req.has_header("Bm-Modified")) {
    Result<base::Time> m = base::ParseRfc3339(req.get_header_value("Bm-Modified"));
    if (!m) return refuse(400, "Invalid Bm-Modified date");
    modified = options_.times.Keep(*m);
  }
  // With a reset fault the body is read half-way and the connection then dropped.
  std::size_t cutAt = std::string::npos;
  if (res.get_header_value(kFaultMark) == "reset") {
    // Half the whole body, but compared with the bytes inside the parts only: with a length of
    // 1000 the read stops once they would pass 500. If they never do, the body is read to its end
    // and the upload is dropped further down.
    cutAt = req.get_header_value<std::uint64_t>("Content-Length") / 2;
  }

  std::string name, tempPath, problem;
  int fd = -1;
  // True while the current part is the file; the data of other parts is read and thrown away.
  bool inFile = false;
  std::size_t received = 0;
  bool ok = reader(
      [&](const httplib::MultipartFormData& part) {
        inFile = false;
        if (part.name != "file" || part.filename.empty()) return true;
        if (fd >= 0 || !name.empty()) {
          problem = "An upload carries one file";
          return false;
        }
        name = unquote(part.filename);
        // Names with the upload prefix are kept for temporary files, so an upload cannot replace
        // another's unfinished one.
        if (!PlainName(name) || name.starts_with(kUploadPrefix)) {
          problem = "Invalid file name";
          return false;
        }
        fd = openUploadFile(*folder, replace, tempPath);
        if (fd < 0) {
          problem = std::string("Can't create the file: ") + std::strerror(errno);
          return false;
        }
        inFile = true;
        return true;
      },
      [&](const char* data, std::size_t n) {
        if (received + n > cutAt) return false;
        received += n;
        if (!inFile) return true;
        if (!writeAll(fd, data, n)) {
          problem = std::string("Can't write the file: ") + std::strerror(errno);
          return false;
        }
        return true;
      });
  // Done after the last write, which would otherwise set the time anew.
  if (fd >= 0 && ok && problem.empty() && !base::IsZero(modified)) {
    // Rounds down, not towards zero, because tv_nsec may not be negative: half a second before
    // 1970 becomes second -1 plus half a second.
    auto secs = std::chrono::floor<std::chrono::seconds>(modified);
    timespec times[2];
    times[0].tv_sec = times[1].tv_sec = secs.time_since_epoch().count();
    times[0].tv_nsec = times[1].tv_nsec = (modified - secs).count();
    if (::futimens(fd, times) != 0) problem = std::strerror(errno);
  }
  // Closed with the request: an unnamed file is named through its descriptor.
  Fd file(fd);
  // Only a named temporary file needs removing; an unnamed one goes with its descriptor.
  auto discard = [&] {
    if (!tempPath.empty()) ::unlink(tempPath.c_str());
  };
  // Tested before ok, since a short upload may have been read whole. The mark is still on the
  // response, so after() cuts this answer as well.
  if (cutAt != std::string::npos) {
    discard();
    return fail(res, 400, "Upload cut off");
  }
  // problem can be set although the body was read well, when setting the time failed.
  if (!ok || !problem.empty()) {
    discard();
    return fail(res, 400, problem.empty() ? "The upload body is incomplete" : problem);
  }
  if (file.fd < 0) return fail(res, 400, "No file in the upload");

  fs::path dest = *folder / name;
  // Resolve has seen only the folder; the name came from the body, so the full path is checked on
  // its own.
  if (!tree_.Inside(dest)) {
    discard();
    return fail(res, 400, "Invalid path");
  }
  if (replace) {
    struct stat existing;
    // lstat does not follow a link, so a link to a folder does not count as a folder here;
    // rename() replaces the link itself.
    if (::lstat(dest.c_str(), &existing) == 0 && S_ISDIR(existing.st_mode)) {
      discard();
      return fail(res, 409, "A folder exists with that name");
    }
    // The name changes over in one step: a reader opens either the old file or the complete new
    // one, and downloads under way keep the old one through their descriptors.
    if (::rename(tempPath.c_str(), dest.c_str()) != 0) {
      discard();
      return error(res, 500, std::strerror(errno));
    }
  } else if (tempPath.empty()) {
    // link() fails when the name is taken, so an existing file is never replaced.
    const std::string from = "/proc/self/fd/" + std::to_string(file.fd);
    // The /proc entry is a symbolic link to the open file. Without AT_SYMLINK_FOLLOW the call
    // would try to link that entry and not the file.
    if (::linkat(AT_FDCWD, from.c_str(), AT_FDCWD, dest.c_str(), AT_SYMLINK_FOLLOW) != 0) {
      if (errno == EEXIST) return fail(res, 409, "File already exists");
      return error(res, 500, std::strerror(errno));
    }
  } else {
    // link() and not rename(), which would replace an existing file. On success the file has two
    // names until discard() removes the temporary one.
    if (::link(tempPath.c_str(), dest.c_str()) != 0) {
      // Saved because the unlink in discard() may change errno.
      int err = errno;
      discard();
      if (err == EEXIST) return fail(res, 409, "File already exists");
      return error(res, 500, std::strerror(err));
    }
    discard();
  }
  std::vector<std::string> elements = t.elements;
  elements.push_back(name);
  if (::stat(dest.c_str(), &st) != 0) return error(res, 500, std::strerror(errno));
  success(res, 201, tree_.RecordJson(elements, st));
}

void Server::newFolder(const Target& t, Response& res) {
  Result<fs::path> p = tree_.Resolve(t.elements);
  if (!p) return fail(res, 400, p.status().text());
  struct stat st;
  // lstat also finds a link whose target is gone, so such a name counts as taken.
  if (::lstat(p->c_str(), &st) == 0) {
    return fail(res, 409, S_ISDIR(st.st_mode) ? "Folder already exists" : "File already exists");
  }
  if (::stat(p->parent_path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return fail(res, 404, "Parent folder not found");
  }
  if (::mkdir(p->c_str(), 0755) != 0) {
    // Another request may have made the folder since the check above; mkdir has the last word.
    if (errno == EEXIST) return fail(res, 409, "Folder already exists");
    return fail(res, 400, std::string("Can't create the folder: ") + std::strerror(errno));
  }
  if (::stat(p->c_str(), &st) != 0) return error(res, 500, std::strerror(errno));
  success(res, 201, tree_.RecordJson(t.elements, st));
}

void Server::move(const Target& t, Response& res, const httplib::ContentReader& reader) {
  std::string body;
  if (!readSmallBody(reader, body)) return fail(res, 400, "The move request is too large");
  // With exceptions off, bad JSON gives a discarded value, which is refused below.
  nlohmann::json j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_object() || !j.contains("move") || !j["move"].is_string()) {
    return fail(res, 400, "A move needs a JSON body {\"move\": path}");
  }
  std::string to = j["move"].get<std::string>();
  constexpr std::string_view kRoot = "/v1/file/";
  if (!to.starts_with(kRoot)) return fail(res, 400, "Invalid file path");
  std::vector<std::string> destElements;
  // The destination is split like a request path but not percent-decoded: "/v1/file/docs/b.txt"
  // gives docs and b.txt, and "/v1/file/" gives nothing and is refused as the root.
  for (std::size_t i = kRoot.size(); i < to.size();) {
    std::size_t end = to.find('/', i);
    if (end == std::string::npos) end = to.size();
    if (end > i) destElements.push_back(to.substr(i, end - i));
    i = end + 1;
  }
  if (t.elements.empty() || destElements.empty()) {
    return fail(res, 400, "The root folder can't be moved");
  }
  Result<fs::path> from = tree_.Resolve(t.elements);
  if (!from) return fail(res, 400, from.status().text());
  Result<fs::path> dest = tree_.Resolve(destElements);
  if (!dest) return fail(res, 400, dest.status().text());
  struct stat st;
  if (::lstat(from->c_str(), &st) != 0) return notFound(res);
  if (::stat(dest->parent_path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return fail(res, 404, "Destination folder not found");
  }
  // The kernel tests for an existing destination and moves in one step, so no file that appears in
  // between is overwritten, as it would be with plain rename().
  if (::renameat2(AT_FDCWD, from->c_str(), AT_FDCWD, dest->c_str(), RENAME_NOREPLACE) != 0) {
    if (errno == EEXIST) return fail(res, 409, "Destination already exists");
    return fail(res, 400, std::string("Can't move: ") + std::strerror(errno));
  }
  if (::stat(dest->c_str(), &st) != 0) return error(res, 500, std::strerror(errno));
  success(res, 200, tree_.RecordJson(destElements, st));
}

void Server::remove(const Target& t, Response& res) {
  if (t.elements.empty()) return fail(res, 403, "The root folder can't be deleted");
  Result<fs::path> p = tree_.Resolve(t.elements);
  if (!p) return fail(res, 400, p.status().text());
  struct stat st;
  // remove_all counts a missing path as success, so the 404 needs this check of its own.
  if (::lstat(p->c_str(), &st) != 0) return notFound(res);
  std::error_code ec;
  fs::remove_all(*p, ec);
  // Part of a folder may already be gone when this is answered.
  if (ec) return error(res, 500, "Can't delete: " + ec.message());
  success(res, 200, "null");
}

void Server::token(Response& res, const httplib::ContentReader& reader) {
  std::string body;
  if (!readSmallBody(reader, body)) return fail(res, 400, "The token request is too large");
  Result<std::string> record = credentials_.Issue(body);
  if (!record) return fail(res, 400, record.status().text());
  success(res, 201, *record);
}

void Server::faults(const Request& req, Response& res, const httplib::ContentReader* reader) {
  if (req.method == "GET") return success(res, 200, faults_.Json());
  if (req.method == "DELETE") {
    // Also lets go the requests that a delay rule is holding.
    faults_.Clear();
    return success(res, 200, "null");
  }
  if (req.method == "POST" && reader != nullptr) {
    std::string body;
    if (!readSmallBody(*reader, body)) return fail(res, 400, "The fault is too large");
    if (Status s = faults_.Add(body); !s) return fail(res, 400, s.text());
    return success(res, 201, faults_.Json());
  }
  fail(res, 405, "Method Not Allowed");
}

void Server::requests(const Request& req, Response& res) {
  // Reading or clearing the counts does not change them by itself, since requests to the test
  // paths are not counted.
  if (req.method == "GET") return success(res, 200, counts_.Json());
  if (req.method == "DELETE") {
    counts_.Clear();
    return success(res, 200, "null");
  }
  fail(res, 405, "Method Not Allowed");
}

}  // namespace brinmoor::devserver
