/*
 * Builds errors from a kind and optional shared details holding the message, errno or HTTP
 * response. Each function fills fresh details before attaching them, and an error with a kind
 * alone falls back to a fixed text.
 */
#include "core/error.h"

#include <cstring>

namespace fernwick::core {

Error::Error(std::string message, ErrorKind kind) : kind_(static_cast<int>(kind)) {
  auto details = std::make_shared<Details>();
  details->message = std::move(message);
  details_ = std::move(details);
}

Error Error::FromErrno(std::string_view message, int errnum) {
  char buf[256];
  // The GNU strerror_r returns the text, which may or may not live in buf.
  const char* text = strerror_r(errnum, buf, sizeof buf);
  auto details = std::make_shared<Details>();
  details->message = message.empty() ? std::string(text) : fmt::format("{}: {}", message, text);
  details->sys_errno = errnum;
  // Callers can test for a missing file by kind; other failures become kIo and are told apart by
  // the stored errno.
  Error e(errnum == ENOENT ? ErrorKind::kNotFound : ErrorKind::kIo);
  e.details_ = std::move(details);
  return e;
}

Error Error::Http(std::string message, int status, std::string body) {
  auto details = std::make_shared<Details>();
  details->message = std::move(message);
  details->http_status = status;
  details->http_body = std::move(body);
  Error e(ErrorKind::kHttpStatus);
  e.details_ = std::move(details);
  return e;
}

std::string_view Error::message() const noexcept {
  // The view points into the details, so it must not outlive the errors that share them.
  if (details_) return details_->message;
  switch (kind_) {
    case kOk:
      return {};
    case static_cast<int>(ErrorKind::kNoData):
      return "no data";
    case static_cast<int>(ErrorKind::kWaiting):
      return "waiting";
    case static_cast<int>(ErrorKind::kExhausted):
      return "exhausted";
    default:
      return "error";
  }
}

std::string_view Error::http_body() const noexcept {
  return details_ ? std::string_view(details_->http_body) : std::string_view();
}

Error Error::Rewrite(std::string message) const {
  // Copies the details because other errors may share them; errno and the HTTP fields carry over,
  // and only the message changes.
  auto details = details_ ? std::make_shared<Details>(*details_) : std::make_shared<Details>();
  details->message = std::move(message);
  Error e(kind());
  e.details_ = std::move(details);
  return e;
}

}  // namespace fernwick::core
