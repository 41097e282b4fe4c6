/*
 * Fetches container records and daemon information as JSON over HTTP GET requests. Both calls go
 * through Get, which sends the request, hands the body to a decoder, counts failures by stage and
 * closes the response. A container id is checked before it becomes part of a path, and a refused
 * id never reaches the network. NewClient only sets up the HTTP client with its timeout and
 * canceler.
 */
#include "pipeline/input/crio/client/http/client.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "core/http/client.h"
#include "core/json/parse.h"
#include "core/log/log.h"
#include "core/metrics/metrics.h"

namespace fernwick::pipeline::input::crio::client::http {
namespace {

// Container ids are hexadecimal; whatever else reaches this client must not change the request's path.
core::Error CheckContainerID(std::string_view id) {
  // The size is counted in bytes, and both 1 and 128 are allowed.
  if (id.empty() || id.size() > 128) {
    return core::Error("invalid container id: must have 1 to 128 characters", core::ErrorKind::kInvalid);
  }
  for (char c : id) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '_';
    if (!ok) return core::Error("invalid container id: must be letters, digits, '-' and '_'", core::ErrorKind::kInvalid);
  }
  return core::Error();
}

// A missing or null key leaves *out as it was, so the caller's default stands. A value of the
// wrong type is an error: "pid": "12" fails because it is a string.
template <typename T>
core::Error Read(const nlohmann::json& doc, const char* key, T* out) {
  auto it = doc.find(key);
  if (it == doc.end() || it->is_null()) return core::Error();
  try {
    *out = it->get<T>();
  } catch (const nlohmann::json::exception& e) {
    return core::Errorf(core::ErrorKind::kInvalid, "json: cannot unmarshal {} of {}", key, e.what());
  }
  return core::Error();
}

core::Result<nlohmann::json> ParseObject(std::string_view body) {
  nlohmann::json doc;
  if (core::Error err = core::json::Parse(body, &doc); !err.ok()) {
    return core::Errorf(core::ErrorKind::kInvalid, "failed to parse response as JSON. {}", err.message());
  }
  // Without this check a body such as [] would pass as a record with every key missing, because
  // find on a non-object finds nothing.
  if (!doc.is_object()) return core::Error("failed to parse response as JSON. not an object", core::ErrorKind::kInvalid);
  return doc;
}

// The first field of a wrong type fails the whole record, so callers never see a half-filled one.
core::Result<ContainerInfo> DecodeContainer(std::string_view body) {
  FW_ASSIGN_OR_RETURN(nlohmann::json doc, ParseObject(body));
  ContainerInfo info;
  FW_RETURN_IF_ERROR(Read(doc, "name", &info.Name));
  FW_RETURN_IF_ERROR(Read(doc, "pid", &info.Pid));
  FW_RETURN_IF_ERROR(Read(doc, "image", &info.Image));
  FW_RETURN_IF_ERROR(Read(doc, "created_time", &info.CreatedTime));
  FW_RETURN_IF_ERROR(Read(doc, "labels", &info.Labels));
  FW_RETURN_IF_ERROR(Read(doc, "annotations", &info.Annotations));
  FW_RETURN_IF_ERROR(Read(doc, "log_path", &info.LogPath));
  FW_RETURN_IF_ERROR(Read(doc, "root", &info.Root));
  FW_RETURN_IF_ERROR(Read(doc, "ip_address", &info.IP));
  return info;
}

class HTTPClient final : public Client {
 public:
  explicit HTTPClient(std::shared_ptr<core::http::Client> http)
      : http_(std::move(http)),
        container_timer_(core::metrics::GetTimer("crio_http_client_getcontainer_timer")),
        info_timer_(core::metrics::GetTimer("crio_http_client_getinfo_timer")) {}

  core::Result<ContainerInfo> GetContainer(std::string_view id) override {
    core::metrics::Deferred timed = container_timer_->Start();
    // The path is formatted even for a bad id, but Get then returns the id's error without sending
    // it.
    core::Result<ContainerInfo> info = Get<ContainerInfo>(
        CheckContainerID(id), fmt::format("/containers/{}", id), "container", DecodeContainer);
    if (info.ok() && core::log::TraceEnabled()) core::log::Trace().Printf("{}", FormatContainerInfo(*info));
    timed.Done();
    return info;
  }

  core::Result<CrioInfo> GetInfo() override {
    core::metrics::Deferred timed = info_timer_->Start();
    core::Result<CrioInfo> info = Get<CrioInfo>(core::Error(), "/info", "info", [](std::string_view body) -> core::Result<CrioInfo> {
      // The parsed document is dropped; that the body is a JSON object is all that is asked of it.
      FW_RETURN_IF_ERROR(ParseObject(body).error());
      return CrioInfo{};
    });
    // The doubled braces print as "{}", the text of an empty record.
    if (info.ok() && core::log::TraceEnabled()) core::log::Trace().Printf("{{}}");
    timed.Done();
    return info;
  }

 private:
  // A GET of path; `refused` fails it before sending. Counts "crio_http_client_<what>_error_1_counter" for
  // a failed request and "..._error_2_counter" for a body that does not decode.
  template <typename T, typename Decode>
  core::Result<T> Get(const core::Error& refused, const std::string& path, std::string_view what, Decode decode) {
    // A refused request takes the same way out as a failed one, so a bad id also counts in
    // error_1.
    core::Result<std::unique_ptr<core::http::ClientResponse>> resp = refused.ok() ? Send(path) : refused;
    if (!resp.ok()) {
      core::metrics::GetCounter(fmt::format("crio_http_client_{}_error_1_counter", what))->Increment();
      return resp.error();
    }
    core::Result<std::string> body = (*resp)->BodyText();
    // A body that cannot be read counts in error_2, together with one that does not decode.
    core::Result<T> out = body.ok() ? decode(*body) : core::Result<T>(body.error());
    if (!out.ok()) core::metrics::GetCounter(fmt::format("crio_http_client_{}_error_2_counter", what))->Increment();
    // Closed after success and failure alike. A failing close is only logged, since the result is
    // already settled by then.
    if (core::Error err = (*resp)->Close(); !err.ok()) core::log::Warn().Printf("failed to close response. {}", err);
    return out;
  }

  core::Result<std::unique_ptr<core::http::ClientResponse>> Send(const std::string& path) {
    // Holds only a path; the daemon's address was given to http_ through the configuration in
    // NewClient.
    FW_ASSIGN_OR_RETURN(core::http::URL url, core::http::URL::Parse(path));
    core::http::ClientRequest req;
    req.Url = std::move(url);
    return http_->Do(req);
  }

  std::shared_ptr<core::http::Client> http_;
  core::metrics::Timer* container_timer_;
  core::metrics::Timer* info_timer_;
};

}  // namespace

core::Result<std::shared_ptr<Client>> NewClient(const std::string& url, core::Duration timeout,
                                                std::shared_ptr<core::http::Canceler> stop) {
  FW_ASSIGN_OR_RETURN(core::http::URL parsed, core::http::URL::Parse(url));
  core::http::ClientConfiguration conf;
  conf.Url = std::move(parsed);
  conf.DefaultTimeout = timeout;
  conf.Stop = std::move(stop);
  FW_ASSIGN_OR_RETURN(std::shared_ptr<core::http::Client> http, core::http::NewClient(conf));
  return std::shared_ptr<Client>(std::make_shared<HTTPClient>(std::move(http)));
}

}  // namespace fernwick::pipeline::input::crio::client::http
