#include "pipeline/input/kube/client/request_failure.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "core/http/client.h"
#include "pipeline/input/json_member.h"
#include "pipeline/input/kube/client/resource_name.h"

namespace fernwick::pipeline::input::kube::client {
namespace {

// The group of an API version: "apps" of "apps/v1", "" (the core group) of "v1".
std::string_view Group(std::string_view api_version) {
  const size_t slash = api_version.find('/');
  return slash == std::string_view::npos ? std::string_view() : api_version.substr(0, slash);
}

}  // namespace

std::string DescribeFailure(const core::Error& err, std::string_view verb, std::string_view kind,
                            std::string_view api_version) {
  if (!core::http::IsResponseError(err)) return std::string(err.message());
  std::string reason;
  std::string message;
  nlohmann::json status;
  if (ParseJSON(err.http_body(), &status).ok() && status.is_object()) {
    (void)ReadString(status, "reason", &reason);
    (void)ReadString(status, "message", &message);
  }
  std::string out = std::to_string(err.http_status());
  if (!reason.empty()) out += " " + reason;
  if (err.http_status() == 403) {
    fmt::format_to(std::back_inserter(out), ", may not {} {} in API group \"{}\"", verb, ResourceName(kind),
                   Group(api_version));
  }
  // An answer that is no Status: the error's own sentence carries the start of the body.
  out += ": ";
  out += message.empty() ? std::string(err.message()) : message;
  return out;
}

}  // namespace fernwick::pipeline::input::kube::client
