/*
 * Checks and converts JSON by hand, so that a wrong type comes back as a Status with a readable
 * message instead of a library exception. The Read overloads look their key up through Member,
 * check the member's type and assign the target last, so a failed read leaves it untouched. The
 * integer overloads share readInteger, and type errors take their wording from wrongType and
 * kindOf. No state is kept between calls.
 */
#include "app/json_fields.h"

#include <limits>

#include "base/text.h"

namespace brinmoor::app::json {
namespace {

// Only a number is quoted by its value, so 1.5 gives "the number 1.5". A text, list or object is
// named by its kind alone, which keeps its content out of the message.
std::string kindOf(const Json& value) {
  switch (value.type()) {
    case Json::value_t::object:
      return "an object";
    case Json::value_t::array:
      return "a list";
    case Json::value_t::string:
      return "a text";
    case Json::value_t::boolean:
      return "a boolean";
    case Json::value_t::null:
      return "null";
    default:
      return "the number " + value.dump();
  }
}

Status wrongType(std::string_view key, std::string_view want, const Json& got) {
  return Status::Error("json: cannot decode " + kindOf(got) + " into the field \"" +
                       std::string(key) + "\", which is " + std::string(want));
}

// The library holds a parsed integer without a minus sign as unsigned and one with it as signed,
// so each form has its own range check against Int. For an int, 2147483648 is an error rather than
// a wrapped negative number. A number written with a fraction, even 5.0, matches neither branch
// and fails.
template <class Int>
Status readInteger(const Json& object, std::string_view key, Int& into, std::string_view want) {
  const Json* member = Member(object, key);
  if (member == nullptr || member->is_null()) return Status();
  // This test must come first: is_number_integer() is also true for unsigned values, and reading
  // one above 9223372036854775807 as int64 would change its value.
  if (member->is_number_unsigned()) {
    auto value = member->get<std::uint64_t>();
    if (value > static_cast<std::uint64_t>(std::numeric_limits<Int>::max())) {
      return wrongType(key, want, *member);
    }
    into = static_cast<Int>(value);
    return Status();
  }
  if (member->is_number_integer()) {
    auto value = member->get<std::int64_t>();
    if (value < std::numeric_limits<Int>::min() || value > std::numeric_limits<Int>::max()) {
      return wrongType(key, want, *member);
    }
    into = static_cast<Int>(value);
    return Status();
  }
  return wrongType(key, want, *member);
}

}  // namespace

// The library reports errors by throwing; the catch ends that here, so callers see only a Status.
// Anything but white space after the first value is an error too.
Result<Json> Parse(std::string_view text) {
  try {
    return Json::parse(text);
  } catch (const Json::exception& e) {
    // The library's own prefix ("[json.exception.parse_error.101] ") says nothing to a user.
    std::string message = e.what();
    if (std::size_t end = message.find("] ");
        message.starts_with("[json.") && end != std::string::npos) {
      message.erase(0, end + 2);
    }
    return Status::Error("json: " + message);
  }
}

// Null may pass because Member finds nothing in a value that is not an object, so the reads that
// follow leave their fields alone.
Status ExpectObject(const Json& value, std::string_view what) {
  if (value.is_object() || value.is_null()) return Status();
  return Status::Error("json: cannot decode " + kindOf(value) + " into " + std::string(what) +
                       ", which is an object");
}

const Json* Member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const Json* found = nullptr;
  // The loop does not stop at the first match: with "Name" followed by "name", the second is
  // returned. The pointer leads into `object`, so adding or removing members there can invalidate
  // it.
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (base::EqualNoCase(it.key(), key)) found = &it.value();
  }
  return found;
}

Json* Member(Json& object, std::string_view key) {
  // The cast to const selects the other overload; without it this function would call itself
  // without end. Casting the result back is allowed because `object` came in as non-const.
  return const_cast<Json*>(Member(static_cast<const Json&>(object), key));
}

Status Read(const Json& object, std::string_view key, std::string& into) {
  const Json* member = Member(object, key);
  if (member == nullptr || member->is_null()) return Status();
  if (!member->is_string()) return wrongType(key, "a text", *member);
  into = member->get<std::string>();
  return Status();
}

// Unlike the plain text overload, null clears the field here. For a field holding "x", an absent
// key keeps "x", null leaves no value, and "" stores an empty text.
Status Read(const Json& object, std::string_view key, std::optional<std::string>& into) {
  const Json* member = Member(object, key);
  if (member == nullptr) return Status();
  if (member->is_null()) {
    into.reset();
    return Status();
  }
  if (!member->is_string()) return wrongType(key, "a text", *member);
  into = member->get<std::string>();
  return Status();
}

Status Read(const Json& object, std::string_view key, int& into) {
  return readInteger(object, key, into, "an integer");
}

Status Read(const Json& object, std::string_view key, std::int64_t& into) {
  return readInteger(object, key, into, "an integer");
}

Status Read(const Json& object, std::string_view key, bool& into) {
  const Json* member = Member(object, key);
  if (member == nullptr || member->is_null()) return Status();
  if (!member->is_boolean()) return wrongType(key, "a boolean", *member);
  into = member->get<bool>();
  return Status();
}

Status Read(const Json& object, std::string_view key,
            std::optional<std::vector<std::string>>& into) {
  const Json* member = Member(object, key);
  if (member == nullptr) return Status();
  if (member->is_null()) {
    into.reset();
    return Status();
  }
  if (!member->is_array()) return wrongType(key, "a list of texts", *member);
  // Collected apart from `into`, so a wrong element halfway through the list does not leave it
  // partly replaced.
  std::vector<std::string> texts;
  texts.reserve(member->size());
  for (const Json& element : *member) {
    if (element.is_null()) {
      texts.emplace_back();
    } else if (element.is_string()) {
      texts.push_back(element.get<std::string>());
    } else {
      return wrongType(key, "a list of texts", *member);
    }
  }
  into = std::move(texts);
  return Status();
}

std::string Dump(const Json& value) {
  // An indent of -1 puts everything on one line. The library's default handler would throw on a
  // byte that is not UTF-8.
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace brinmoor::app::json
