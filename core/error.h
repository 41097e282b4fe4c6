// core::Error: the error value of every fallible operation.
//
// A default-constructed Error means success. A failure carries an English sentence, a kind that callers
// compare (never the text), and optional details: the errno of a failed system call, or the status and body
// of an HTTP answer. Wrapping puts the inner sentence into a new one and keeps the inner kind and details,
// so "failed to open DB. {}" around a damaged-file error is still a kCorrupt error.
//
// The three pipeline sentinels (no data, waiting, exhausted) are kinds with fixed texts; making them does not
// allocate, because inputs return them on every empty read.
#pragma once

#include <fmt/format.h>

#include <memory>
#include <string>
#include <string_view>

namespace fernwick::core {

enum class ErrorKind {
  kFailed,       // anything without a more useful kind
  kNoData,       // "no data": nothing to read now
  kWaiting,      // "waiting": data or acknowledgements pending while closing
  kExhausted,    // "exhausted": the source is finished, stop the pipeline
  kInvalid,      // bad input from a user, a file or a peer
  kNotFound,     // a file, key or object that does not exist
  kCorrupt,      // stored data that fails its format checks
  kIo,           // a failed system call; errno() tells which
  kHttpStatus,   // a non-2xx HTTP answer; http_status() and http_body() tell which
  kTimeout,      // a deadline passed
  kCanceled,     // the operation was stopped from outside (closing)
  kClosed,       // the object is already closed
  kUnsupported,  // not available on this platform or in this build
  kContinue,     // a stream began anew: what follows starts with a replay of the current state
  kUnavailable,  // a peer that is not there yet: asking again later may succeed
};

class [[nodiscard]] Error {
 public:
  Error() noexcept = default;
  explicit Error(std::string message, ErrorKind kind = ErrorKind::kFailed);

  static Error NoData() noexcept { return Error(ErrorKind::kNoData); }
  static Error Waiting() noexcept { return Error(ErrorKind::kWaiting); }
  static Error Exhausted() noexcept { return Error(ErrorKind::kExhausted); }
  // An error of a failed system call: "<message>: <strerror(errnum)>" with errno() set.
  static Error FromErrno(std::string_view message, int errnum);
  static Error Http(std::string message, int status, std::string body);

  bool ok() const noexcept { return kind_ == kOk; }
  ErrorKind kind() const noexcept {
    return kind_ == kOk ? ErrorKind::kFailed : static_cast<ErrorKind>(kind_);
  }
  bool Is(ErrorKind kind) const noexcept { return !ok() && this->kind() == kind; }
  bool IsSentinel() const noexcept {
    return Is(ErrorKind::kNoData) || Is(ErrorKind::kWaiting) || Is(ErrorKind::kExhausted);
  }

  // The sentence; empty for success.
  std::string_view message() const noexcept;
  int sys_errno() const noexcept { return details_ ? details_->sys_errno : 0; }
  int http_status() const noexcept { return details_ ? details_->http_status : 0; }
  std::string_view http_body() const noexcept;

  // A new error whose sentence is `message`, with this error's kind and details.
  Error Rewrite(std::string message) const;

 private:
  static constexpr int kOk = -1;
  struct Details {
    std::string message;
    int sys_errno = 0;
    int http_status = 0;
    std::string http_body;
  };

  explicit Error(ErrorKind kind) noexcept : kind_(static_cast<int>(kind)) {}

  int kind_ = kOk;
  std::shared_ptr<const Details> details_;
};

// A new error with a formatted sentence, kind kFailed.
template <typename... Args>
Error Errorf(fmt::format_string<Args...> format, Args&&... args) {
  return Error(fmt::format(format, std::forward<Args>(args)...));
}

// A new error of the given kind with a formatted sentence.
template <typename... Args>
Error Errorf(ErrorKind kind, fmt::format_string<Args...> format, Args&&... args) {
  return Error(fmt::format(format, std::forward<Args>(args)...), kind);
}

// Nests `inner` into a new sentence, keeping its kind and details. The inner error is one of the arguments,
// wherever the sentence puts it: Wrap(err, "failed to open DB. {}", err).
template <typename... Args>
Error Wrap(const Error& inner, fmt::format_string<Args...> format, Args&&... args) {
  return inner.Rewrite(fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace fernwick::core

// An error prints as its sentence; success prints as "<nil>", as a missing error does in the daemon's texts.
template <>
struct fmt::formatter<fernwick::core::Error> : fmt::formatter<std::string_view> {
  template <typename Context>
  auto format(const fernwick::core::Error& e, Context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.ok() ? std::string_view("<nil>") : e.message(), ctx);
  }
};
