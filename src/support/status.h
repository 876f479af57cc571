// Status and Result: how every fallible operation of this system reports failure.
//
// A Status is a gRPC status code with a message. Most errors are "plain": they carry only a text
// and travel to gRPC callers as code 2 (Unknown). Errors that mean something to a peer carry their
// own code. Wrapping keeps the code and puts context text before the message, the way
// "unable to load ca-certificates: <cause>" is formed.

#ifndef SYSSERVD_SUPPORT_STATUS_H_
#define SYSSERVD_SUPPORT_STATUS_H_

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace support {

// gRPC's status codes, by their numbers.
enum class Code : int {
  kOk = 0,
  kCancelled = 1,
  kUnknown = 2,
  kInvalidArgument = 3,
  kDeadlineExceeded = 4,
  kNotFound = 5,
  kAlreadyExists = 6,
  kPermissionDenied = 7,
  kResourceExhausted = 8,
  kFailedPrecondition = 9,
  kAborted = 10,
  kOutOfRange = 11,
  kUnimplemented = 12,
  kInternal = 13,
  kUnavailable = 14,
  kDataLoss = 15,
  kUnauthenticated = 16,
};

// Copyable value. The default Status is OK.
class Status {
 public:
  Status() = default;
  Status(Code code, std::string message) : code_(code), message_(std::move(message)) {}

  // A plain error: code 2 with the given text.
  static Status Error(std::string message) { return Status(Code::kUnknown, std::move(message)); }

  bool ok() const { return code_ == Code::kOk; }
  Code code() const { return code_; }
  const std::string& message() const { return message_; }

  // The same error with "<context>" written before its text; an OK status stays OK.
  Status Wrap(std::string_view context) const {
    if (ok()) return *this;
    return Status(code_, std::string(context) + message_);
  }

  friend bool operator==(const Status&, const Status&) = default;

 private:
  Code code_ = Code::kOk;
  std::string message_;  // empty when OK
};

// A value or the error that prevented it. Copyable when T is.
template <typename T>
class Result {
 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT: implicit by design
  Result(Status status) : status_(std::move(status)) {  // NOLINT: implicit by design
    if (status_.ok()) status_ = Status(Code::kInternal, "Result made from an OK status");
  }

  bool ok() const { return value_.has_value(); }
  const Status& status() const { return status_; }

  // Must only be called when ok().
  T& value() & { return *value_; }
  const T& value() const& { return *value_; }
  T&& value() && { return std::move(*value_); }
  T* operator->() { return &*value_; }
  const T* operator->() const { return &*value_; }
  T& operator*() & { return *value_; }
  const T& operator*() const& { return *value_; }

 private:
  std::optional<T> value_;
  Status status_;  // OK exactly when value_ holds a value
};

}  // namespace support

// "{}" of a Status writes its message, the way errors print in log lines.
template <>
struct fmt::formatter<support::Status> : fmt::formatter<std::string_view> {
  auto format(const support::Status& status, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(status.message(), ctx);
  }
};

#endif  // SYSSERVD_SUPPORT_STATUS_H_
