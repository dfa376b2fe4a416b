// The outcome of an operation: success, or a failure with the text that says what went wrong.
// Every layer reports errors in these two shapes; the text is what the caller logs or answers.
#pragma once

#include <cassert>
#include <optional>
#include <string>
#include <utility>

namespace framework {

// Success, or a failure with its message. A failure's message may be empty (a database error
// without text); ok() alone tells the two apart.
class [[nodiscard]] Status {
 public:
  Status() = default;  // success

  static Status failure(std::string message) {
    Status s;
    s.failed_ = true;
    s.message_ = std::move(message);
    return s;
  }

  bool ok() const noexcept { return !failed_; }
  bool failed() const noexcept { return failed_; }
  // The failure's text; empty on success.
  const std::string& message() const noexcept { return message_; }

 private:
  bool failed_ = false;
  std::string message_;
};

// A value, or the failure that stood in its way.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT(google-explicit-constructor)
  // status must be a failure.
  Result(Status status) : status_(std::move(status)) {  // NOLINT(google-explicit-constructor)
    assert(status_.failed());
  }

  bool ok() const noexcept { return status_.ok(); }
  bool failed() const noexcept { return status_.failed(); }
  const Status& status() const noexcept { return status_; }
  const std::string& message() const noexcept { return status_.message(); }

  // The value; only on success.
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
  // The value, or fallback on failure.
  T value_or(T fallback) const& { return ok() ? *value_ : std::move(fallback); }

 private:
  std::optional<T> value_;
  Status status_;
};

}  // namespace framework
