// Error values shared by every module: Status (success or an error with its exact text) and
// Result<T> (a value or a non-OK Status). Nothing in the program throws across a module
// boundary; operations that can fail return one of these.
//
// An error has a kind, compared by identity, and a text, which is the message users and peers
// see and is never reworded. Sentinel errors that callers test for (the store's not-found, a
// missing file) are told apart by kind, never by text. Optional details carry structured data
// for callers that need it (the server client's BMError, an errno value).
//
// Status and Result are values: cheap to copy, immutable, safe to share between threads.
#pragma once

#include <any>
#include <cassert>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace brinmoor {

// A family of errors. Each kind is one object with static storage; its address is its identity,
// so kinds cannot be copied (a copy would be another kind).
struct ErrorKind {
  constexpr explicit ErrorKind(std::string_view kindName) : name(kindName) {}
  ErrorKind(const ErrorKind&) = delete;
  ErrorKind& operator=(const ErrorKind&) = delete;

  std::string_view name;
};

// The kind of errors that callers do not need to tell apart.
inline constexpr ErrorKind kGenericError{"error"};

// Input the program refuses as it stands (a path holding a control byte, a number out of its
// range, a missing body); the web interface answers it with 400 instead of 500.
inline constexpr ErrorKind kInvalidInput{"invalid input"};

// The details of an error about one field of the input: the field's JSON name ("localPath").
struct InputField {
  std::string name;
};

class [[nodiscard]] Status {
 public:
  // Success. Costs nothing: the representation is null.
  Status() = default;

  static Status Error(std::string text) { return Error(kGenericError, std::move(text)); }
  static Status Error(const ErrorKind& kind, std::string text, std::any details = {}) {
    return Status(std::make_shared<const Rep>(Rep{&kind, std::move(text), std::move(details)}));
  }

  bool ok() const { return rep_ == nullptr; }
  explicit operator bool() const { return ok(); }

  // Whether this is an error of the given kind (identity, never text).
  bool Is(const ErrorKind& kind) const { return rep_ != nullptr && rep_->kind == &kind; }

  // The error's kind, or null for success.
  const ErrorKind* kind() const { return rep_ ? rep_->kind : nullptr; }

  // The exact text; empty for success.
  const std::string& text() const {
    static const std::string kEmpty;
    return rep_ ? rep_->text : kEmpty;
  }

  // The structured details of the error, or null when it has none of type D.
  template <class D>
  const D* details() const {
    return rep_ ? std::any_cast<D>(&rep_->details) : nullptr;
  }

 private:
  struct Rep {
    const ErrorKind* kind;
    std::string text;
    std::any details;
  };
  explicit Status(std::shared_ptr<const Rep> rep) : rep_(std::move(rep)) {}

  std::shared_ptr<const Rep> rep_;
};

// A value, or the error that stopped it from being made. g++ 12 has no std::expected in C++20.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}         // NOLINT: implicit like std::expected
  Result(Status status) : status_(std::move(status)) {  // NOLINT
    assert(!status_.ok() && "a Result made from a Status must hold an error");
  }

  bool ok() const { return value_.has_value(); }
  explicit operator bool() const { return ok(); }

  // The error; success when a value is held.
  const Status& status() const { return status_; }

  T& value() & {
    assert(ok());
    return *value_;
  }
  const T& value() const& {
    assert(ok());
    return *value_;
  }
  T&& value() && {
    assert(ok());
    return std::move(*value_);
  }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }

 private:
  std::optional<T> value_;
  Status status_;
};

}  // namespace brinmoor
