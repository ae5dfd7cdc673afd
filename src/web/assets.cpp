/*
 * Turns a request path into an answer from the files embedded in the program. A GET reaches
 * rootGet, which picks an asset name; writeAsset has Asset look it up in the table and gunzip it
 * into a fresh string, then settles the content type. The type comes from the extension in the
 * request's path first and from the content only when that gives none. Nothing here is kept
 * between calls, and a failed lookup or decompression ends as the same 404.
 */
#include "web/assets.h"

#include <httplib.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>

#include "base/path_text.h"
#include "base/text.h"
#include "web/router.h"

namespace brinmoor::web {
namespace {

// Frees the decompressor's memory on every way out of gunzip. The flag keeps inflateEnd away from
// a stream whose inflateInit2 failed.
struct InflateStream {
  z_stream zs{};
  bool open = false;
  ~InflateStream() {
    if (open) inflateEnd(&zs);
  }
};

// Decompresses one gzip stream; the error is the decompressor's own reason.
Result<std::string> gunzip(std::span<const unsigned char> compressed) {
  InflateStream stream;
  // 15 window bits plus 16: accept the gzip wrapper only.
  if (inflateInit2(&stream.zs, 15 + 16) != Z_OK) return Status::Error("out of memory");
  stream.open = true;
  // zlib declares its input pointer without const, but inflate only reads through it.
  stream.zs.next_in = const_cast<Bytef*>(compressed.data());
  stream.zs.avail_in = static_cast<uInt>(compressed.size());
  std::string out;
  std::array<char, std::size_t{64} * 1024> chunk;
  for (;;) {
    stream.zs.next_out = reinterpret_cast<Bytef*>(chunk.data());
    stream.zs.avail_out = static_cast<uInt>(chunk.size());
    const int rc = inflate(&stream.zs, Z_NO_FLUSH);
    // Appended before the result is looked at, because the round that reports the end also
    // delivers the last bytes. For example, 150000 bytes arrive as 65536, 65536 and 18928;
    // avail_out is what the round left unused.
    out.append(chunk.data(), chunk.size() - stream.zs.avail_out);
    if (rc == Z_STREAM_END) return out;
    // Fresh output room every round, so a buffer error means the input ran out early.
    if (rc == Z_BUF_ERROR) return Status::Error("unexpected EOF");
    // zlib sets msg only for some errors, so the general text for the code stands in when it is
    // null.
    if (rc != Z_OK) return Status::Error(stream.zs.msg ? stream.zs.msg : zError(rc));
  }
}

// The name in double quotes, with quotes, backslashes and control characters escaped.
std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (std::string_view escape = base::ShortEscape(static_cast<char>(c)); !escape.empty()) {
      out += escape;
      continue;
    }
    switch (c) {
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        // Bytes from 0x80 up pass unchanged, which keeps UTF-8 names readable.
        if (c < 0x20 || c == 0x7f) {
          // Room for four characters and the closing NUL, as in \x7f.
          char hex[5];
          std::snprintf(hex, sizeof hex, "\\x%02x", c);
          out += hex;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

// A fixed table, so that the answers do not depend on what the machine has registered.
std::string_view typeByExtension(std::string_view ext) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 10> kTypes{{
      {".css", "text/css; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".js", "application/x-javascript"},
      {".png", "image/png"},
      {".ico", "image/vnd.microsoft.icon"},
      {".svg", "image/svg+xml"},
      {".eot", "application/vnd.ms-fontobject"},
      {".ttf", "font/ttf"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
  }};
  // Compared exactly, so ".CSS" is unknown here and the caller falls back on the content.
  for (const auto& [known, type] : kTypes) {
    if (known == ext) return type;
  }
  return {};
}

// The extension of the path's last element, dot included; empty when it has none.
std::string_view extension(std::string_view path) {
  // Walks back from the end and stops at the first slash, so a dot in a folder name does not
  // count: "/css/index.min.js" gives ".js", "/v1.2/readme" gives nothing.
  for (std::size_t i = path.size(); i-- > 0 && path[i] != '/';) {
    if (path[i] == '.') return path.substr(i);
  }
  return {};
}

// The length test must come first, since std::equal reads as many characters of the text as the
// prefix has.
bool startsWithNoCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         std::equal(prefix.begin(), prefix.end(), text.begin(), [](char a, char b) {
           return std::toupper(static_cast<unsigned char>(a)) ==
                  std::toupper(static_cast<unsigned char>(b));
         });
}

// The type of content that has no extension to go by, from its first 512 bytes: markup, the
// image formats the program carries, otherwise plain text or bytes.
std::string_view sniffType(std::string_view content) {
  content = content.substr(0, 512);
  // Leading blanks are skipped for the markup tests only; the image signatures below must match at
  // the very first byte.
  std::string_view text = content;
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t' || text.front() == '\n' ||
                           text.front() == '\f' || text.front() == '\r')) {
    text.remove_prefix(1);
  }
  static constexpr std::array<std::string_view, 17> kHtmlTags{"<!DOCTYPE HTML",
                                                              "<HTML",
                                                              "<HEAD",
                                                              "<SCRIPT",
                                                              "<IFRAME",
                                                              "<H1",
                                                              "<DIV",
                                                              "<FONT",
                                                              "<TABLE",
                                                              "<A",
                                                              "<STYLE",
                                                              "<TITLE",
                                                              "<B",
                                                              "<BODY",
                                                              "<BR",
                                                              "<P",
                                                              "<!--"};
  // "<B" does not swallow "<BODY>": the character after "<B" is "O", neither blank nor ">", so the
  // loop goes on to the "<BODY" entry.
  for (std::string_view tag : kHtmlTags) {
    // A tag name counts only when a blank or ">" ends it.
    if (startsWithNoCase(text, tag) && text.size() > tag.size() &&
        (text[tag.size()] == ' ' || text[tag.size()] == '>')) {
      return "text/html; charset=utf-8";
    }
  }
  if (text.starts_with("<?xml")) return "text/xml; charset=utf-8";
  if (content.starts_with("\x89PNG\x0D\x0A\x1A\x0A")) return "image/png";
  // The explicit length is needed: a plain literal would end at its leading NUL, and the empty
  // prefix would match any content.
  if (content.starts_with(std::string_view("\x00\x00\x01\x00", 4))) return "image/x-icon";
  // Tab, line feed, form feed, carriage return and escape (0x1B) count as text, as do bytes from
  // 0x80 up. Empty content holds no binary byte and is therefore plain text.
  const bool binary = std::any_of(content.begin(), content.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F);
  });
  return binary ? "application/octet-stream" : "text/plain; charset=utf-8";
}

}  // namespace

Result<std::string> AssetFrom(std::span<const EmbeddedFile> table, std::string_view name) {
  std::string canonical(name);
  std::replace(canonical.begin(), canonical.end(), '\\', '/');
  const auto entry = std::find_if(table.begin(), table.end(),
                                  [&](const EmbeddedFile& file) { return file.name == canonical; });
  // The message repeats the name as the caller wrote it, backslashes included, not the canonical
  // form.
  if (entry == table.end()) return Status::Error("Asset " + std::string(name) + " not found");
  Result<std::string> bytes = gunzip(entry->gzip);
  if (!bytes) {
    return Status::Error("Asset " + std::string(name) + " can't read by error: Read " +
                         quoted(entry->name) + ": " + bytes.status().text());
  }
  return bytes;
}

Result<std::string> Asset(std::string_view name) {
  return AssetFrom(EmbeddedFiles(), name);
}

void rootGet(const httplib::Request& request, httplib::Response& response) {
  if (request.path == "/") {
    writeAsset(request, response, "web/index.html");
    return;
  }
  // The joined name is only compared with the table's names; it never opens a file on disk.
  writeAsset(request, response, base::JoinPath({"web", request.path}));
}

void writeAsset(const httplib::Request& request, httplib::Response& response,
                std::string_view asset) {
  Result<std::string> bytes = Asset(asset);
  // The reason is dropped: the client cannot tell a missing asset from one that does not
  // decompress.
  if (!bytes) {
    NotFound(response);
    return;
  }
  // Taken from the request's path, not the asset's name: "/" has no extension although it serves
  // web/index.html, so that page's type is sniffed.
  std::string_view type = typeByExtension(extension(request.path));
  // Must run before the bytes are moved into the response. The type refers to a string literal, so
  // it outlives them.
  if (type.empty()) type = sniffType(*bytes);
  // The server adds the length, and for a Range request cuts the part and answers 206.
  response.set_content(std::move(bytes).value(), std::string(type));
}

}  // namespace brinmoor::web
