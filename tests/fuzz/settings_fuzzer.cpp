// The settings file as a user may leave it: any bytes either fail to decode or give settings that
// the file's own layout writes back unchanged, and the program's settings read from them are
// either in their range or refused with a message that names the key and the file, which stays
// as it was. The same bytes as a stored text give a file that decodes.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "config/settings_file.h"
#include "config/settings_io.h"
#include "config/settings_json.h"
#include "fuzz_check.h"

namespace {

using brinmoor::Result;
using nlohmann::json;

// One settings file per fuzzing process, removed when it ends.
class ScratchFile {
 public:
  ScratchFile() {
    std::string folder = (std::filesystem::temp_directory_path() / "brinmoor-fuzz-XXXXXX").string();
    FUZZ_REQUIRE(::mkdtemp(folder.data()) != nullptr, folder);
    folder_ = folder;
    path_ = folder + "/settings.json";
  }
  ~ScratchFile() {
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }
  const std::string& path() const { return path_; }

 private:
  std::string folder_;
  std::string path_;
};

void checkLayout(const json& value) {
  Result<std::string> encoded = brinmoor::config::EncodeSettings(value);
  FUZZ_REQUIRE(encoded.ok(), encoded.status().text());
  Result<json> again = brinmoor::config::DecodeSettings(*encoded);
  FUZZ_REQUIRE(again.ok(), *encoded + ": " + again.status().text());
  FUZZ_REQUIRE(*again == value, *encoded + " reads back as " + again->dump());
  Result<std::string> twice = brinmoor::config::EncodeSettings(*again);
  FUZZ_REQUIRE(twice.ok() && *twice == *encoded, *encoded + " is written differently again");
}

void checkSetting(brinmoor::config::Cfg& cfg, std::string_view key, std::int64_t fallback,
                  std::int64_t lowest, std::int64_t highest) {
  Result<std::int64_t> value = cfg.IntInRange(key, fallback, lowest, highest);
  if (value.ok()) {
    FUZZ_REQUIRE(*value >= lowest && *value <= highest, std::string(key) + " out of its range");
    return;
  }
  const std::string& text = value.status().text();
  FUZZ_REQUIRE(text.find(cfg.FileName()) != std::string::npos &&
                   text.find("\"" + std::string(key) + "\"") != std::string::npos,
               text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static ScratchFile file;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  Result<json> decoded = brinmoor::config::DecodeSettings(bytes);
  if (decoded.ok()) checkLayout(*decoded);
  // A text the program stores (a path, a name) may hold any bytes; the file must still decode.
  const json stored = {{"text", std::string(bytes)}};
  Result<std::string> written = brinmoor::config::EncodeSettings(stored);
  FUZZ_REQUIRE(written.ok(), written.status().text());
  Result<json> readBack = brinmoor::config::DecodeSettings(*written);
  FUZZ_REQUIRE(readBack.ok() && readBack->at("text").is_string(), *written);

  FUZZ_REQUIRE(brinmoor::config::WriteWholeFile(file.path(), bytes).ok(), file.path());
  brinmoor::config::Cfg cfg(file.path());
  if (!cfg.Load().ok()) return 0;
  FUZZ_REQUIRE(decoded.ok(), "the file loads, yet its bytes do not decode");
  checkSetting(cfg, "port", 6080, 1, 65535);
  checkSetting(cfg, "remotePollingSeconds", 30, 1, 86400);
  checkSetting(cfg, "httpTimeoutSeconds", 0, 0, 86400);
  static_cast<void>(cfg.Int("port", 6080));
  static_cast<void>(cfg.Float("port", 1.5f));
  static_cast<void>(cfg.Bool("skipTray", false));
  static_cast<void>(cfg.String("name", "none"));
  static_cast<void>(cfg.Value("anything", json()));
  std::string text;
  static_cast<void>(cfg.ValueToType("name", text));
  int number = 0;
  static_cast<void>(cfg.ValueToType("port", number));

  Result<std::string> after = brinmoor::config::ReadWholeFile(file.path());
  FUZZ_REQUIRE(after.ok() && *after == bytes, "reading the settings changed the file");
  return 0;
}
