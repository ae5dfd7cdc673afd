#include "brinmoorclient/listing.h"

#include <cstdint>
#include <deque>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>

#include "brinmoorclient/answer_stream.h"
#include "brinmoorclient/transfer.h"

namespace brinmoor::brinmoorclient {
namespace {

using nlohmann::json;

// A text this short lives inside its string; a longer one on the heap, with the allocator's
// own bytes and the terminating NUL beside it.
constexpr std::size_t kInlineText = 15;
constexpr std::size_t kHeapOverhead = 17;

// Where a value of the answer goes, by the members around it.
enum class Slot {
  kTop,
  kStatus,
  kMessage,
  kData,
  kFailures,
  kEntry,
  kName,
  kUrl,
  kModified,
  kSize,
  kIsDir,
  kPermissions,
  kPermission,  // one of the four texts of the permissions
  kIgnored,
};

// The containers open around the value under way.
enum class Frame { kEnvelope, kData, kEntry, kPermissions, kSkipped };

Status unreadable(std::string text) {
  return Status::Error(kDecodeError, std::move(text));
}

// Follows the events of one answer. A value of the wrong type in the envelope ends the decoding
// at once; one in the data is noted, the entries are dropped and the decoding goes on, so that
// the envelope's status still decides (a "fail" answer with odd data is the server's refusal).
class ListingDecoder {
 public:
  explicit ListingDecoder(std::shared_ptr<const Client> client) : client_(std::move(client)) {}

  bool null() {
    switch (slot()) {
      case Slot::kData:
        answer_.hasData = true;
        return true;
      case Slot::kEntry:
        return dataMismatch(notAnObject("null", "Property"));
      default:
        return true;
    }
  }

  bool boolean(bool value) {
    if (slot() == Slot::kIsDir) {
      if (entry_) entry_->IsDir = value;
      return true;
    }
    return wrongType("bool");
  }

  bool number_integer(json::number_integer_t value) {
    if (slot() == Slot::kSize) {
      if (entry_) entry_->Size = value;
      return true;
    }
    return wrongType("number");
  }

  bool number_unsigned(json::number_unsigned_t value) {
    if (slot() == Slot::kSize && value <= std::uint64_t(std::numeric_limits<std::int64_t>::max())) {
      if (entry_) entry_->Size = static_cast<std::int64_t>(value);
      return true;
    }
    return wrongType("number");
  }

  bool number_float(json::number_float_t, const json::string_t&) { return wrongType("number"); }

  bool string(json::string_t& value) {
    switch (slot()) {
      case Slot::kStatus:
        answer_.envelope.status = std::move(value);
        return true;
      case Slot::kMessage:
        answer_.envelope.message = std::move(value);
        return true;
      case Slot::kName:
        return keep(value, entry_ ? &entry_->Name : nullptr);
      case Slot::kUrl:
        return keep(value, entry_ ? &entry_->URL : nullptr);
      case Slot::kModified:
        return keep(value, entry_ ? &entry_->Modified : nullptr);
      case Slot::kPermission:
        return keep(value, permissionText());
      default:
        return wrongType("string");
    }
  }

  bool binary(json::binary_t&) { return wrongType("binary"); }

  bool start_object(std::size_t) {
    switch (slot()) {
      case Slot::kTop:
        frames_.push_back(Frame::kEnvelope);
        return true;
      case Slot::kEntry:
        if (answer_.dataError.ok()) {
          if (!charge(sizeof(Property))) return false;
          entry_.emplace(client_);
        }
        frames_.push_back(Frame::kEntry);
        return true;
      case Slot::kPermissions:
        if (entry_) entry_->Permissions.emplace();
        frames_.push_back(Frame::kPermissions);
        return true;
      case Slot::kIgnored:
        frames_.push_back(Frame::kSkipped);
        return true;
      default:
        if (!wrongType("object")) return false;
        frames_.push_back(Frame::kSkipped);
        return true;
    }
  }

  bool start_array(std::size_t) {
    switch (slot()) {
      case Slot::kData:
        answer_.hasData = true;
        frames_.push_back(Frame::kData);
        return true;
      case Slot::kFailures:
      case Slot::kIgnored:
        frames_.push_back(Frame::kSkipped);
        return true;
      default:
        if (!wrongType("array")) return false;
        frames_.push_back(Frame::kSkipped);
        return true;
    }
  }

  bool key(json::string_t& name) {
    key_ = std::move(name);
    return true;
  }

  bool end_object() { return end(); }
  bool end_array() { return end(); }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    std::string text = e.what();
    // The library's own prefix ("[json.exception.parse_error.101] ") says nothing to a user.
    if (text.starts_with('[')) {
      std::size_t close = text.find("] ");
      if (close != std::string::npos) text.erase(0, close + 2);
    }
    failure_ = unreadable("it is not JSON: " + text);
    return false;
  }

  // The outcome once the events are over.
  Result<ListingAnswer> Finish() && {
    if (!failure_.ok()) return failure_;
    // Each block of records goes as soon as its last one has moved, so the list is never held
    // twice.
    answer_.entries.reserve(entries_.size());
    while (!entries_.empty()) {
      answer_.entries.push_back(std::move(entries_.front()));
      entries_.pop_front();
    }
    return std::move(answer_);
  }

 private:
  Slot slot() const {
    if (frames_.empty()) return Slot::kTop;
    switch (frames_.back()) {
      case Frame::kEnvelope:
        if (key_ == "status") return Slot::kStatus;
        if (key_ == "message") return Slot::kMessage;
        if (key_ == "data") return Slot::kData;
        if (key_ == "failures") return Slot::kFailures;
        return Slot::kIgnored;
      case Frame::kData:
        return Slot::kEntry;
      case Frame::kEntry:
        if (key_ == "name") return Slot::kName;
        if (key_ == "url") return Slot::kUrl;
        if (key_ == "modified") return Slot::kModified;
        if (key_ == "size") return Slot::kSize;
        if (key_ == "isDir") return Slot::kIsDir;
        if (key_ == "permissions") return Slot::kPermissions;
        return Slot::kIgnored;
      case Frame::kPermissions:
        if (key_ == "owner" || key_ == "public" || key_ == "friend" || key_ == "private") {
          return Slot::kPermission;
        }
        return Slot::kIgnored;
      case Frame::kSkipped:
        return Slot::kIgnored;
    }
    return Slot::kIgnored;
  }

  std::string* permissionText() {
    if (!entry_ || !entry_->Permissions) return nullptr;
    Permission& p = *entry_->Permissions;
    if (key_ == "owner") return &p.Owner;
    if (key_ == "public") return &p.Public;
    if (key_ == "friend") return &p.Friend;
    return &p.Private;
  }

  bool end() {
    const Frame closed = frames_.back();
    frames_.pop_back();
    if (closed == Frame::kEntry && entry_) {
      entries_.push_back(std::move(*entry_));
      entry_.reset();
    }
    return true;
  }

  bool keep(json::string_t& value, std::string* field) {
    if (field == nullptr) return true;
    if (value.size() > kInlineText && !charge(value.size() + kHeapOverhead)) return false;
    *field = std::move(value);
    return true;
  }

  bool charge(std::size_t bytes) {
    held_ += bytes;
    if (held_ <= kMaxListingBytes) return true;
    failure_ = unreadable("its entries take more than " + LimitText(kMaxListingBytes) + " (" +
                          std::to_string(entries_.size()) + " entries read)");
    return false;
  }

  // A value of type `type` where the slot wants another.
  bool wrongType(std::string_view type) {
    const std::string t(type);
    switch (slot()) {
      case Slot::kTop:
        return envelopeMismatch(notAnObject(t, "jsend"));
      case Slot::kStatus:
        return envelopeMismatch(field(t, "jsend", "status", "string"));
      case Slot::kMessage:
        return envelopeMismatch(field(t, "jsend", "message", "string"));
      case Slot::kFailures:
        return envelopeMismatch(field(t, "jsend", "failures", "list"));
      case Slot::kData:
        answer_.hasData = true;
        return dataMismatch("json: cannot unmarshal " + t + " into a list of Property");
      case Slot::kEntry:
        return dataMismatch(notAnObject(t, "Property"));
      case Slot::kName:
        return dataMismatch(field(t, "Property", "name", "string"));
      case Slot::kUrl:
        return dataMismatch(field(t, "Property", "url", "string"));
      case Slot::kModified:
        return dataMismatch(field(t, "Property", "modified", "string"));
      case Slot::kSize:
        return dataMismatch(field(t, "Property", "size", "int64"));
      case Slot::kIsDir:
        return dataMismatch(field(t, "Property", "isDir", "bool"));
      case Slot::kPermissions:
        return dataMismatch(field(t, "Property", "permissions", "Permission"));
      case Slot::kPermission:
        return dataMismatch(field(t, "Permission", key_, "string"));
      case Slot::kIgnored:
        return true;
    }
    return true;
  }

  static std::string notAnObject(const std::string& type, std::string_view record) {
    return "json: cannot unmarshal " + type + " into " + std::string(record);
  }

  static std::string field(const std::string& type, std::string_view record, std::string_view key,
                           std::string_view want) {
    return "json: cannot unmarshal " + type + " into field " + std::string(record) + "." +
           std::string(key) + " of type " + std::string(want);
  }

  bool envelopeMismatch(std::string text) {
    failure_ = unreadable(std::move(text));
    return false;
  }

  bool dataMismatch(std::string text) {
    if (answer_.dataError.ok()) {
      answer_.dataError = unreadable(std::move(text));
      entries_ = {};
      entry_.reset();
    }
    return true;
  }

  std::shared_ptr<const Client> client_;
  std::vector<Frame> frames_;
  std::string key_;  // the member under way in the innermost object
  std::optional<Property> entry_;
  // Records as they are decoded: a growing vector would hold its old storage beside the new
  // one at every doubling, three times the records at the worst moment.
  std::deque<Property> entries_;
  std::size_t held_ = 0;
  ListingAnswer answer_;
  Status failure_;
};

}  // namespace

Result<ListingAnswer> decodeListing(std::istream& in, const std::shared_ptr<const Client>& client) {
  ListingDecoder decoder(client);
  (void)json::sax_parse(in, &decoder);
  return std::move(decoder).Finish();
}

Result<std::vector<Property>> requestListing(const Client& client, std::string_view path) {
  Transfer t(client.shared_from_this(), "GET", client.root().WithPath(path));
  t.ExpectPromptAnswer();
  t.AddHeader("Content-Type:");
  // What the answer makes the client hold is counted apart; its length matters only as time.
  AnswerGuard guard(kMaxListingAnswer);
  AnswerStream body(t, guard);
  if (Status s = t.Start(); !s) return s;
  std::istream in(&body);
  Result<ListingAnswer> answer = decodeListing(in, client.shared_from_this());
  if (guard.failed()) return unusableAnswer(t.url(), Status::Error(guard.reason()));
  if (t.done()) {
    if (Status s = t.TransportStatus(); !s) return s;
  }
  if (!answer) return unusableAnswer(t.url(), answer.status());
  if (Status s = isError(t.url(), t.ResponseCode(), &answer->envelope); !s) return s;
  if (!answer->hasData) {
    return unusableAnswer(t.url(), Status::Error("json: the listing answer holds no data"));
  }
  if (!answer->dataError.ok()) return unusableAnswer(t.url(), answer->dataError);
  return std::move(answer->entries);
}

}  // namespace brinmoor::brinmoorclient
