/*
 * Reads settings, each with a default, from one of two sources: a JSON object held in memory or
 * environment variables. The getters branch on isEnv_ first; in file mode they look in values_ and
 * may pass the default to storeDefault, which changes the object and its file only while
 * autoWrite_ is set. LoadOrCreate sets that flag, after Load has found no candidate. Whole files
 * go through the settings_io functions and their text through the settings_json ones, so a getter
 * touches the disk only to record a default.
 */
#include "config/settings_file.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <utility>

#include "base/number_text.h"
#include "base/text.h"
#include "config/settings_io.h"
#include "platform/file_path.h"
#include "platform/os_error.h"
#include "platform/private_files.h"
#include "platform/settings_locations.h"

namespace brinmoor::config {
namespace {

using nlohmann::json;

// Doubles at or beyond these bounds have no int64 value; they give the nearest one.
constexpr double kInt64Bound = 9223372036854775808.0;  // 2^63
// The midpoint between the largest float and the next power of two: from here on a double
// rounds to infinity as a float.
constexpr double kFloatOverflow = 0x1.ffffffp+127;

// Numbers out of range are clamped, not refused: 1e300 gives the largest int64 and NaN gives 0.
// Casting such a double would be undefined behaviour, so the bounds are tested first. In range,
// 2.9 gives 2 and -2.9 gives -2.
std::int64_t truncateToInt64(const json& number) {
  // is_number_integer is true of unsigned numbers too; those are kept out here because a value
  // above the int64 maximum needs the clamp below.
  if (number.is_number_integer() && !number.is_number_unsigned()) {
    return number.get<std::int64_t>();
  }
  if (number.is_number_unsigned()) {
    std::uint64_t u = number.get<std::uint64_t>();
    return u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
               ? std::numeric_limits<std::int64_t>::max()
               : static_cast<std::int64_t>(u);
  }
  double d = number.get<double>();
  if (std::isnan(d)) return 0;
  if (d >= kInt64Bound) return std::numeric_limits<std::int64_t>::max();
  // The bound -2^63 is itself an int64 and may be cast, while 2^63 is not, hence < here and >=
  // above.
  if (d < -kInt64Bound) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(d);
}

float nearestFloat(double d) {
  if (std::isnan(d)) return std::numeric_limits<float>::quiet_NaN();
  // The midpoint counts as overflow because a tie rounds to the even neighbour, here the infinite
  // one. Testing first also keeps a value such as 1e300 away from the cast, where it would be
  // undefined behaviour.
  if (std::fabs(d) >= kFloatOverflow) {
    return d > 0 ? std::numeric_limits<float>::infinity() : -std::numeric_limits<float>::infinity();
  }
  return static_cast<float>(d);
}

// A single-precision default as the double of its shortest decimal, so the file shows 0.1 for
// 0.1f rather than the float's exact binary value.
json floatAsJson(float f) {
  char buffer[32];
  std::to_chars_result r = std::to_chars(buffer, buffer + sizeof buffer, f);
  double d = f;
  std::from_chars(buffer, r.ptr, d);
  return d;
}

// from_chars takes no leading plus, so one is dropped: +1.5 gives 1.5, while +-5 keeps its plus
// and is refused. The whole text must be one number that a double can hold; 1.5x, 1e400 and empty
// text give nullopt.
std::optional<double> parseDouble(std::string_view text) {
  if (text.size() > 1 && text.front() == '+' && text[1] != '-') text.remove_prefix(1);
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

Status ErrNotFound() {
  return Status::Error(kNotFound, "Value not found");
}

Cfg Cfg::FromEnvironment(std::string variablePrefix) {
  Cfg cfg;
  cfg.isEnv_ = true;
  cfg.variablePrefix_ = std::move(variablePrefix);
  return cfg;
}

Status Cfg::Load() {
  if (isEnv_) return {};
  if (fileName_.empty()) return Status::Error("No Filename set for Cfg object");
  Result<std::string> bytes = ReadWholeFile(fileName_);
  if (!bytes) return bytes.status();
  Result<json> decoded = DecodeSettings(*bytes);
  if (!decoded) return errWithFile(decoded.status());
  // Replaced only after a full decode, so a failed reload leaves the earlier values in place.
  values_ = std::move(*decoded);
  return {};
}

// A value of the wrong kind counts as missing. The pointer leads into values_, so it must be used
// before SetValue or Load changes that object.
template <class Accepts>
const json* Cfg::lookup(std::string_view name, Accepts accepts) {
  auto it = values_.find(name);
  if (it != values_.end() && accepts(*it)) return &*it;
  return nullptr;
}

// Storing comes first because Write encodes the whole of values_. A stored value of the wrong kind
// is replaced by the default here, but an object read from an existing file returns at the first
// line and keeps it.
void Cfg::storeDefault(std::string_view name, json defaultValue) {
  if (!autoWrite_) return;
  SetValue(name, std::move(defaultValue));
  // The default is returned whether or not the file could take it.
  static_cast<void>(Write());
}

std::string Cfg::variable(std::string_view name) const {
  return platform::EnvironmentValue(variablePrefix_ + std::string(name));
}

json Cfg::Value(std::string_view name, json defaultValue) {
  if (isEnv_) {
    std::string text = variable(name);
    // The variable's text becomes a JSON string as it stands, so 5 comes back as text and not as a
    // number.
    return text.empty() ? defaultValue : json(text);
  }
  if (const json* v = lookup(name, [](const json&) { return true; })) return *v;
  storeDefault(name, defaultValue);
  return defaultValue;
}

std::int64_t Cfg::Int(std::string_view name, std::int64_t defaultValue) {
  if (isEnv_) {
    std::string text = variable(name);
    if (text.empty()) return defaultValue;
    // Text that ParseInt refuses gives the default here, while IntInRange makes it an error.
    return base::ParseInt(text).value_or(defaultValue);
  }
  if (const json* v = lookup(name, [](const json& j) { return j.is_number(); })) {
    return truncateToInt64(*v);
  }
  storeDefault(name, defaultValue);
  return defaultValue;
}

Result<std::int64_t> Cfg::IntInRange(std::string_view name, std::int64_t defaultValue,
                                     std::int64_t lowest, std::int64_t highest) {
  auto outOfRange = [&] {
    return errWithFile(Status::Error("the setting \"" + std::string(name) +
                                     "\" must be a whole number from " + std::to_string(lowest) +
                                     " to " + std::to_string(highest)));
  };
  std::int64_t value = defaultValue;
  if (isEnv_) {
    std::string text = variable(name);
    if (!text.empty()) {
      std::optional<std::int64_t> parsed = base::ParseInt(text);
      if (!parsed) return outOfRange();
      value = *parsed;
    }
  } else if (auto it = values_.find(name); it != values_.end()) {
    if (!it->is_number()) return outOfRange();
    // Doubles are checked before truncation, because truncateToInt64 would turn NaN into 0 and
    // 1e300 into the largest int64, either of which might lie in the range. The upper test leaves
    // room for a fraction: with highest 10, 10.9 passes and becomes 10, while 11 is refused.
    if (it->is_number_float()) {
      const double d = it->get<double>();
      if (std::isnan(d) || d < static_cast<double>(lowest) ||
          d >= static_cast<double>(highest) + 1) {
        return outOfRange();
      }
    }
    value = truncateToInt64(*it);
  } else if (value >= lowest && value <= highest) {
    // A default outside the range skips this step and fails the check below, so it never reaches
    // the file.
    storeDefault(name, defaultValue);
  }
  if (value < lowest || value > highest) return outOfRange();
  return value;
}

std::string Cfg::String(std::string_view name, std::string defaultValue) {
  if (isEnv_) {
    std::string text = variable(name);
    // An empty variable cannot be told from an unset one, so both give the default.
    return text.empty() ? defaultValue : text;
  }
  if (const json* v = lookup(name, [](const json& j) { return j.is_string(); })) {
    return v->get<std::string>();
  }
  storeDefault(name, defaultValue);
  return defaultValue;
}

bool Cfg::Bool(std::string_view name, bool defaultValue) {
  if (isEnv_) {
    std::string text = variable(name);
    if (text.empty()) return defaultValue;
    return base::ParseBool(text).value_or(defaultValue);
  }
  if (const json* v = lookup(name, [](const json& j) { return j.is_boolean(); })) {
    return v->get<bool>();
  }
  storeDefault(name, defaultValue);
  return defaultValue;
}

float Cfg::Float(std::string_view name, float defaultValue) {
  if (isEnv_) {
    std::string text = variable(name);
    if (text.empty()) return defaultValue;
    std::optional<double> parsed = parseDouble(text);
    return parsed ? nearestFloat(*parsed) : defaultValue;
  }
  if (const json* v = lookup(name, [](const json& j) { return j.is_number(); })) {
    return nearestFloat(v->get<double>());
  }
  storeDefault(name, floatAsJson(defaultValue));
  return defaultValue;
}

// Gives ValueToType a value parsed from JSON text. In environment mode the variable must itself
// hold JSON, so a string there needs its quotes.
Result<json> Cfg::valueAsJson(std::string_view name) const {
  if (isEnv_) {
    std::string text = variable(name);
    if (text.empty()) return errWithFile(ErrNotFound());
    Result<json> decoded = DecodeJson(text);
    if (!decoded) return errWithFile(decoded.status());
    return decoded;
  }
  auto it = values_.find(name);
  if (it == values_.end()) return errWithFile(ErrNotFound());
  // Encoding and decoding again gives whole numbers their integer kind back: a 5 in the file is
  // held as the double 5.0, encoded as 5 and decoded as an unsigned integer, which ValueToType can
  // compare exactly with the range of its type.
  Result<std::string> encoded = EncodeSettings(*it);
  if (!encoded) return errWithFile(encoded.status());
  Result<json> decoded = DecodeJson(*encoded);
  if (!decoded) return errWithFile(decoded.status());
  return decoded;
}

void Cfg::SetValue(std::string_view name, json value) {
  if (isEnv_) return;
  values_[std::string(name)] = std::move(value);
}

Status Cfg::Write() const {
  if (isEnv_) return {};
  if (fileName_.empty()) return Status::Error("No FileName set for this config");
  // Encoded in full before the file is opened, since opening truncates it; a NaN among the values
  // is then an error that leaves the file as it was.
  Result<std::string> encoded = EncodeSettings(values_);
  if (!encoded) return errWithFile(encoded.status());
  return WriteWholeFile(fileName_, *encoded);
}

// Keeps the kind of err, so callers can still test for kNotFound after the text is wrapped; an
// error without a kind gets kGenericError.
Status Cfg::errWithFile(const Status& err) const {
  const ErrorKind& kind = err.kind() ? *err.kind() : kGenericError;
  return Status::Error(kind, "Error processing config file " + fileName_ + ": " + err.text());
}

Result<Cfg> Load(const std::vector<std::string>& filename) {
  for (const std::string& candidate : filename) {
    Cfg cfg(candidate);
    Status s = cfg.Load();
    if (s.ok()) return cfg;
    // Only a missing file moves the search on. A malformed one ends it, so a file of lower
    // priority does not silently take its place.
    if (!s.Is(platform::kNotExist)) return s;
  }
  return Status::Error(platform::kNotExist, "file does not exist");
}

Result<Cfg> LoadOrCreate(const std::vector<std::string>& filename) {
  if (filename.empty()) return Status::Error("No Filename set for Cfg object");
  Result<Cfg> found = Load(filename);
  // Any other failure is handed back, so an unreadable or malformed file is not covered up by a
  // new, empty one.
  if (found.ok() || !found.status().Is(platform::kNotExist)) return found;
  Cfg created(filename.front());
  created.autoWrite_ = true;
  // The folders come before Write, which opens the file but makes no folder for it.
  if (Status s = MakeFolders(platform::DirName(created.fileName_)); !s.ok()) {
    return created.errWithFile(s);
  }
  if (Status s = created.Write(); !s.ok()) return s;
  // The folder becomes the program's data folder; neither it nor the file is for other users.
  for (const std::string& path : {platform::DirName(created.fileName_), created.fileName_}) {
    if (Result<bool> made = platform::KeepPrivate(path); !made) {
      return created.errWithFile(made.status());
    }
  }
  return created;
}

}  // namespace brinmoor::config
