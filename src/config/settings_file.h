// The settings file: one JSON object of key/value pairs that the program reads at start-up, each
// read with a default. `Load` finds the first of several candidate files that exists;
// `LoadOrCreate` makes the file at the first candidate when none exists, and the object it makes
// then writes every default that is read into the file, so that a first run leaves a file that
// lists each setting the program asked for. An object read from an existing file never writes on
// its own: the file stays as the user left it.
//
// Numbers read from the file are doubles; defaults written back keep their kind (an integer as
// an integer, a single-precision number as its shortest decimal). An object in environment mode
// reads variables named by a prefix and the key instead, and never writes.
//
// Threading: a Cfg holds no lock and is meant for one thread at a time.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/status.h"
#include "config/settings_json.h"

namespace brinmoor::config {

// A value the settings do not hold. Its text is "Value not found"; callers test for it by kind.
inline constexpr ErrorKind kNotFound{"value not found"};

// The error "Value not found", of kind kNotFound.
Status ErrNotFound();

class Cfg {
 public:
  // An object without a file: reading and writing fail until it has one.
  Cfg() = default;
  // An object for the file `fileName`, holding no values until Load.
  explicit Cfg(std::string fileName) : fileName_(std::move(fileName)) {}

  // An object in environment mode: a key is read from the variable `variablePrefix` + key.
  static Cfg FromEnvironment(std::string variablePrefix);

  // (Re)reads the file into memory. A missing file gives an error of kind platform::kNotExist.
  Status Load();

  // The full path of the file this object reads and writes.
  const std::string& FileName() const { return fileName_; }

  // Typed reads: the stored value when it has the getter's kind, otherwise `defaultValue`,
  // which an object made by LoadOrCreate for a new file also stores and writes to the file.
  // Value accepts any kind (null included); Int takes a number truncated toward zero; Float
  // takes a number rounded to single precision.
  nlohmann::json Value(std::string_view name, nlohmann::json defaultValue);
  std::int64_t Int(std::string_view name, std::int64_t defaultValue);
  std::string String(std::string_view name, std::string defaultValue);

  // As Int, but a stored value that is not a number, or a number (truncated toward zero)
  // outside lowest..highest, is an error naming the key and the file, and nothing is written;
  // so is a default outside the range. A missing key gives the default.
  Result<std::int64_t> IntInRange(std::string_view name, std::int64_t defaultValue,
                                  std::int64_t lowest, std::int64_t highest);
  bool Bool(std::string_view name, bool defaultValue);
  float Float(std::string_view name, float defaultValue);

  // Converts the stored value into `result`, a type the JSON library can decode into. A missing
  // key gives ErrNotFound, wrapped with the file name; nothing is stored or written.
  // A number that the type asked for cannot hold is refused ("json: the number 1e+300 does not
  // fit the type asked for").
  template <class T>
  Status ValueToType(std::string_view name, T& result) const {
    Result<nlohmann::json> value = valueAsJson(name);
    if (!value) return value.status();
    if (!fitsNumber<T>(*value)) {
      return errWithFile(
          Status::Error("json: the number " + value->dump() + " does not fit the type asked for"));
    }
    try {
      value->get_to(result);
    } catch (const nlohmann::json::exception& e) {
      return errWithFile(Status::Error(DecoderMessage(e)));
    }
    return {};
  }

  // Stores `value` under `name` in memory only; Write puts it in the file.
  void SetValue(std::string_view name, nlohmann::json value);

  // Rewrites the whole file from memory.
  Status Write() const;

 private:
  friend Result<Cfg> LoadOrCreate(const std::vector<std::string>& filename);

  // Whether `value`, when it is a number and T a number type, lies within T's range: the decoder
  // converts it without looking, and a conversion out of range is undefined or wraps around.
  template <class T>
  static bool fitsNumber(const nlohmann::json& value) {
    if constexpr (std::is_arithmetic_v<T> && !std::is_same_v<T, bool>) {
      if constexpr (std::is_integral_v<T>) {
        if (value.is_number_unsigned()) return std::in_range<T>(value.get<std::uint64_t>());
        if (value.is_number_integer()) return std::in_range<T>(value.get<std::int64_t>());
      }
      if (!value.is_number_float()) return true;
      const double d = value.get<double>();
      if constexpr (std::is_floating_point_v<T>) {
        return !std::isfinite(d) ||
               std::fabs(d) <= static_cast<double>(std::numeric_limits<T>::max());
      } else {
        return d >= static_cast<double>(std::numeric_limits<T>::lowest()) &&
               d < static_cast<double>(std::numeric_limits<T>::max()) + 1.0;
      }
    }
    return true;
  }

  // The stored value under `name` when it satisfies `accepts`; otherwise the default is stored
  // and, for a new file, written.
  template <class Accepts>
  const nlohmann::json* lookup(std::string_view name, Accepts accepts);
  void storeDefault(std::string_view name, nlohmann::json defaultValue);
  // The variable's text in environment mode (empty when unset).
  std::string variable(std::string_view name) const;
  Result<nlohmann::json> valueAsJson(std::string_view name) const;
  // "Error processing config file " + fileName_ + ": " + the text of `err`, of err's kind.
  Status errWithFile(const Status& err) const;

  std::string fileName_;
  nlohmann::json values_ = nlohmann::json::object();
  bool autoWrite_ = false;
  bool isEnv_ = false;
  std::string variablePrefix_;
};

// The object of the first candidate that exists. A candidate that exists but cannot be read or
// decoded stops the search with its error. When no candidate exists, the error is of kind
// platform::kNotExist with the text "file does not exist".
Result<Cfg> Load(const std::vector<std::string>& filename);

// As Load, but when no candidate exists the first one is created, with its missing folders, and
// holds "{}"; the object returned then writes each default that is read. At least one candidate
// is required.
Result<Cfg> LoadOrCreate(const std::vector<std::string>& filename);

}  // namespace brinmoor::config
