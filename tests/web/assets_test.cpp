// The embedded files as the browser meets them: rootGet behind a real HTTP server on loopback.
#include "web/assets.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <zlib.h>

#include <filesystem>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "support/status_matchers.h"
#include "support/temp_dir.h"

namespace brinmoor::web {
namespace {

using ::brinmoor::testing::HasErrorText;
using ::brinmoor::testing::IsOk;
using ::brinmoor::testing::ReadFile;

// Expected bodies are read from the source tree, so the tests compare the embedded copies with the
// files themselves.
const std::filesystem::path kSource = BRINMOOR_SOURCE_DIR;
const std::string kNotFound = "404 page not found\n";

// rootGet as the only GET handler of an HTTP server on 127.0.0.1 and a free port.
class AssetServer {
 public:
  // The order matters: binding first settles port_ before the thread starts, and waiting for
  // is_running means that neither a request nor stop() can come before the server loop has begun.
  AssetServer() {
    server_.Get(".*", rootGet);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::yield();
  }
  ~AssetServer() {
    // Ends listen_after_bind, without which the join would wait forever.
    server_.stop();
    thread_.join();
  }
  httplib::Result Get(const std::string& path, const httplib::Headers& headers = {}) {
    // A new client for each request, so no connection state passes from one row to the next.
    httplib::Client client("127.0.0.1", port_);
    return client.Get(path, headers);
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

// Compresses the text into a complete gzip stream in one call, as raw material for the damaged
// samples below.
std::string gzipText(const std::string& text) {
  z_stream zs{};
  // 15 is the largest window size, and adding 16 makes zlib write a gzip header and trailer
  // instead of its own.
  EXPECT_EQ(deflateInit2(&zs, 9, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY), Z_OK);
  // deflateBound gives the worst-case size, so a single deflate call with Z_FINISH can reach the
  // end of the stream; the string is cut to the real length afterwards.
  std::string out(deflateBound(&zs, text.size()), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  zs.avail_in = static_cast<uInt>(text.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

TEST(RootGetTest, ServesEachPathAsItsAssetWithTypeAndLength) {
  struct Row {
    std::string name;
    std::string path;
    int status;
    std::string type;
    std::filesystem::path file;  // the source of the expected body; empty for the 404 text
  };
  const std::filesystem::path fonts = kSource / "node_modules/bootstrap/dist/fonts";
  // Paths are checked after decoding and cleaning: "%5C" is a backslash and so ends up as a slash,
  // and "/js/../css/./index.css" becomes "/css/index.css". The 404 rows leave the file empty and
  // expect the plain text instead.
  const std::vector<Row> rows = {
      {"root is the page, typed by its content", "/", 200, "text/html; charset=utf-8",
       kSource / "web/index.html"},
      {"the page by name, typed by extension", "/index.html", 200, "text/html; charset=utf-8",
       kSource / "web/index.html"},
      {"style sheet", "/css/index.css", 200, "text/css; charset=utf-8",
       kSource / "web/css/index.css"},
      {"script", "/js/index.js", 200, "application/x-javascript", kSource / "web/js/index.js"},
      {"icon", "/trayIcon.png", 200, "image/png", kSource / "web/trayIcon.png"},
      {"backslash counts as a slash", "/css%5Cindex.css", 200, "text/css; charset=utf-8",
       kSource / "web/css/index.css"},
      {"dot segments are cleaned", "/js/../css/./index.css", 200, "text/css; charset=utf-8",
       kSource / "web/css/index.css"},
      {"icon font", "/fonts/glyphicons-halflings-regular.woff2", 200, "font/woff2",
       fonts / "glyphicons-halflings-regular.woff2"},
      {"names keep their letter case", "/TrayIcon.png", 404, "text/plain; charset=utf-8", {}},
      {"a folder is no asset", "/css/", 404, "text/plain; charset=utf-8", {}},
      {"the editor swap file is not carried",
       "/js/.index.js.swp",
       404,
       "text/plain; charset=utf-8",
       {}},
      {"climbing out stays inside the table",
       "/../../etc/passwd",
       404,
       "text/plain; charset=utf-8",
       {}},
  };
  AssetServer server;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Without node_modules the build leaves the web libraries out, and so does this check.
    if (!row.file.empty() && !std::filesystem::exists(row.file)) {
      std::cerr << "skipped: " << row.file << " is missing (npm ci brings it)\n";
      continue;
    }
    httplib::Result res = server.Get(row.path);
    // Stops the test here, because an empty result must not be dereferenced below.
    ASSERT_TRUE(res) << httplib::to_string(res.error());
    EXPECT_EQ(res->status, row.status);
    EXPECT_EQ(res->get_header_value("Content-Type"), row.type);
    const std::string want = row.file.empty() ? kNotFound : ReadFile(row.file);
    // Compared inside EXPECT_TRUE so that a mismatch reports a size and does not print a whole
    // image or font.
    EXPECT_TRUE(res->body == want) << "body of " << res->body.size() << " bytes differs";
    EXPECT_EQ(res->get_header_value("Content-Length"), std::to_string(want.size()));
    // The answers carry neither a date nor a caching rule, and a change that adds one has to show
    // up here.
    EXPECT_FALSE(res->has_header("Last-Modified"));
    EXPECT_FALSE(res->has_header("Cache-Control"));
  }
}

TEST(RootGetTest, AnswersByteRangesWithPartialContent) {
  const std::string css = ReadFile(kSource / "web/css/index.css");
  // Makes sure that the first ten bytes, the rest and the last five are all real ranges of the
  // file.
  ASSERT_GT(css.size(), 20u);
  const std::string total = "/" + std::to_string(css.size());
  struct Row {
    std::string range;
    std::string contentRange;
    std::string body;
  };
  // Both ends of a range are inclusive. For a file of 1000 bytes, "bytes=0-9" is ten bytes,
  // "bytes=10-" answers "bytes 10-999/1000" and "bytes=-5", which counts from the end, answers
  // "bytes 995-999/1000".
  const std::vector<Row> rows = {
      {"bytes=0-9", "bytes 0-9" + total, css.substr(0, 10)},
      {"bytes=10-", "bytes 10-" + std::to_string(css.size() - 1) + total, css.substr(10)},
      {"bytes=-5",
       "bytes " + std::to_string(css.size() - 5) + "-" + std::to_string(css.size() - 1) + total,
       css.substr(css.size() - 5)},
  };
  AssetServer server;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.range);
    httplib::Result res = server.Get("/css/index.css", {{"Range", row.range}});
    ASSERT_TRUE(res) << httplib::to_string(res.error());
    EXPECT_EQ(res->status, 206);
    EXPECT_EQ(res->get_header_value("Content-Range"), row.contentRange);
    EXPECT_EQ(res->body, row.body);
    // The length is that of the part sent; the full size appears only in Content-Range.
    EXPECT_EQ(res->get_header_value("Content-Length"), std::to_string(row.body.size()));
  }
}

TEST(AssetTest, LooksUpNamesWithBackslashesAsSlashes) {
  Result<std::string> page = Asset("web\\index.html");
  ASSERT_THAT(page, IsOk());
  EXPECT_EQ(*page, ReadFile(kSource / "web/index.html"));
  // The message repeats the name as it was asked for, backslash included, not the form used for
  // the lookup.
  EXPECT_THAT(Asset("web\\nothing.html"), HasErrorText("Asset web\\nothing.html not found"));
  // Only slashes are evened out; letter case still has to match.
  EXPECT_THAT(Asset("WEB/index.html"), HasErrorText("Asset WEB/index.html not found"));
}

TEST(AssetTest, EveryEmbeddedFileDecompresses) {
  for (const EmbeddedFile& file : EmbeddedFiles()) {
    SCOPED_TRACE(std::string(file.name));
    EXPECT_THAT(Asset(file.name), IsOk());
  }
  // The loop above would pass on an empty table, so these files are also asked for by name.
  for (const char* own : {"web/index.html", "web/css/index.css", "web/js/index.js",
                          "web/trayIcon.ico", "web/trayIcon.png"}) {
    EXPECT_THAT(Asset(own), IsOk());
  }
}

TEST(AssetTest, DamagedStoredBytesAreAnErrorNotContent) {
  const std::string good = gzipText("body { color: red; }\n");
  std::string badHeader = good;
  // The first byte belongs to the fixed gzip signature, so decompression fails before it reaches
  // any data.
  badHeader[0] = 'x';
  std::string badChecksum = good;
  // The trailer is eight bytes, the checksum and then the length, so size - 8 is the checksum's
  // first byte. XOR with a nonzero value is sure to change it, and the error appears only after
  // all the text has been unpacked.
  badChecksum[good.size() - 8] ^= 0x55;  // the CRC-32 in the trailer
  // Half the stream keeps the header whole and breaks off later, so it fails for want of input and
  // not for a bad signature.
  const std::string truncated = good.substr(0, good.size() / 2);

  struct Row {
    std::string name;
    std::string bytes;
    // Empty for the row that must succeed.
    std::string reason;
  };
  const std::vector<Row> rows = {
      {"intact", good, ""},
      {"header", badHeader, "incorrect header check"},
      {"checksum", badChecksum, "incorrect data check"},
      {"truncated", truncated, "unexpected EOF"},
      {"empty", "", "unexpected EOF"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The table only points at the bytes of the row, which therefore have to outlive the lookup.
    const EmbeddedFile table[] = {
        {"web/x.css",
         {reinterpret_cast<const unsigned char*>(row.bytes.data()), row.bytes.size()}}};
    Result<std::string> got = AssetFrom(table, "web\\x.css");
    if (row.reason.empty()) {
      ASSERT_THAT(got, IsOk());
      EXPECT_EQ(*got, "body { color: red; }\n");
    } else {
      // The message holds both names: first the one asked for, with its backslash, then the one in
      // the table, with a slash.
      EXPECT_THAT(got, HasErrorText("Asset web\\x.css can't read by error: Read \"web/x.css\": " +
                                    row.reason));
    }
  }
}

}  // namespace
}  // namespace brinmoor::web
