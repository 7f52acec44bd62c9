// Errors are values: a failure travels up the call chain and is printed once,
// by the command runner, as "Error: " + message.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace kestro {

// What a failure was, for the callers that act on it (a missing config file is an empty
// config). Only kinds some caller branches on have a name; every other failure is kOther.
// kHttpStatus: the server answered with a failing status, which the failure carries.
enum class ErrorKind { kOther, kNotFound, kTooLarge, kHttpStatus };

// The answer a kHttpStatus failure carries, for the command layer to show as it was received.
struct HttpAnswer {
  int status = 0;
  std::string body;
};

// The outcome of an operation that returns nothing: success, or a message.
class [[nodiscard]] Status {
 public:
  Status() = default;
  static Status Ok() { return Status(); }
  static Status Fail(std::string message, ErrorKind kind = ErrorKind::kOther) {
    return Status(std::move(message), kind);
  }
  static Status Refused(std::string message, HttpAnswer answer) {
    Status s(std::move(message), ErrorKind::kHttpStatus);
    s.answer_ = std::make_shared<const HttpAnswer>(std::move(answer));
    return s;
  }

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const std::string& message() const { return message_; }
  // kOther for success too.
  ErrorKind kind() const { return kind_; }
  // The server's answer of a kHttpStatus failure; null for every other outcome.
  const HttpAnswer* answer() const { return answer_.get(); }

  // Adds a short lower-case context in front of the cause: "reading config: " + cause. The
  // kind stays: the failure is the same one, told with more context.
  Status Wrap(std::string_view context) const {
    if (ok()) return *this;
    Status wrapped = Fail(std::string(context) + ": " + message_, kind_);
    wrapped.answer_ = answer_;
    return wrapped;
  }

 private:
  Status(std::string message, ErrorKind kind) : failed_(true), kind_(kind), message_(std::move(message)) {}
  bool failed_ = false;
  ErrorKind kind_ = ErrorKind::kOther;
  std::string message_;
  std::shared_ptr<const HttpAnswer> answer_;
};

// A value or the message of why there is none.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}           // NOLINT: implicit on purpose
  Result(Status failure) : error_(std::move(failure)) {}  // NOLINT: must be a failed Status
  static Result Fail(std::string message, ErrorKind kind = ErrorKind::kOther) {
    return Result(Status::Fail(std::move(message), kind));
  }

  bool ok() const { return value_.has_value(); }
  explicit operator bool() const { return ok(); }
  const std::string& message() const { return error_.message(); }
  ErrorKind kind() const { return error_.kind(); }
  Status status() const { return ok() ? Status::Ok() : error_; }

  T& value() & { return *value_; }
  const T& value() const& { return *value_; }
  T&& value() && { return std::move(*value_); }
  T* operator->() { return &*value_; }
  const T* operator->() const { return &*value_; }
  T& operator*() & { return *value_; }
  const T& operator*() const& { return *value_; }

  Result Wrap(std::string_view context) const& {
    if (ok()) return *this;
    return Result(error_.Wrap(context));
  }

 private:
  std::optional<T> value_;
  Status error_;
};

}  // namespace kestro
