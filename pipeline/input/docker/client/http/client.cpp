/*
 * Reads container records, container listings, daemon facts and event streams from a Docker daemon
 * by GET requests. The public methods time or count their call and pass it to private helpers. A
 * request goes through Get, which puts an API version in front of the path, and an answer to be
 * decoded goes on through Fetch and DecodeAnswer. A listing calls GetContainer again for its ids,
 * several at once, so calls on one client may overlap. The agreed API version is the state they
 * share, filled under a mutex by the first call that needs it.
 */
#include "pipeline/input/docker/client/http/client.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <utility>

#include "core/at_once.h"
#include "core/filepath/filepath.h"
#include "core/http/client.h"
#include "core/http/peer_outage.h"
#include "core/json/json.h"
#include "core/log/log.h"
#include "core/metrics/metrics.h"
#include "core/mutex.h"
#include "pipeline/input/docker/client/record_json.h"
#include "pipeline/input/json_member.h"

namespace fernwick::pipeline::input::docker::client::http {
namespace {

// Bound in bytes (1 MiB) on the "/version" answer, well below the limits for records and listings.
constexpr size_t kMaxVersionBody = 1 << 20;

// "1.41" or "v1.41" as (1, 41).
std::optional<std::pair<int, int>> ParseVersion(std::string_view text) {
  // One leading "v" is dropped, so "vv1.41" fails on the second.
  if (text.starts_with('v')) text.remove_prefix(1);
  const auto number = [](std::string_view digits) -> std::optional<int> {
    // Six digits keep n at 999999 or less, so the sum below cannot overflow an int. The empty
    // check refuses "1." and ".41".
    if (digits.empty() || digits.size() > 6) return std::nullopt;
    int n = 0;
    for (char c : digits) {
      if (c < '0' || c > '9') return std::nullopt;
      n = n * 10 + (c - '0');
    }
    return n;
  };
  // The split is at the first dot. "1.41.2" leaves "41.2" as the minor part, which fails on its
  // own dot.
  const size_t dot = text.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  std::optional<int> major = number(text.substr(0, dot));
  std::optional<int> minor = number(text.substr(dot + 1));
  if (!major || !minor) return std::nullopt;
  return std::make_pair(*major, *minor);
}

// The rest of an answer's body, failing when it holds more than `limit` bytes.
core::Result<std::string> ReadBody(core::http::ClientResponse& resp, size_t limit) {
  // A null reader counts as an empty body, not as a failure; a caller that wants JSON still has to
  // parse the empty text.
  FW_ASSIGN_OR_RETURN(core::http::Reader * body, resp.BodyReader());
  if (body == nullptr) return std::string();
  return core::http::ReadAll(*body, limit);
}

// A failed close is only logged: DecodeAnswer has its body, or its read error, by then, and
// returns that.
void CloseResponse(core::http::ClientResponse& resp) {
  if (core::Error err = resp.Close(); !err.ok()) core::log::Warn().Printf("failed to close response. {}", err);
}

// Reads and decodes a whole answer, then closes it.
core::Error DecodeAnswer(core::http::ClientResponse& resp, size_t limit, nlohmann::json* doc) {
  // The close comes before the look at the result, so a body that is too large or breaks off is
  // closed too. The text is an own copy, so it can be parsed afterwards.
  core::Result<std::string> body = ReadBody(resp, limit);
  CloseResponse(resp);
  if (!body.ok()) return body.error();
  return ParseJSON(*body, doc, "failed to parse response as JSON. error: ");
}

// Rounds down, not toward zero: 1714557605.9 s gives 1714557605, and half a second before the
// epoch gives -1.
int64_t UnixSeconds(core::Time t) {
  return std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
}

// Builds a JSON object of string lists, such as {"event":["start","die"],"type":["container"]}.
// The brace alone is one byte, so a size above 1 means that a key came before and a comma is due.
std::string EncodeFilters(const EventFilters& filters) {
  std::string out = "{";
  for (const auto& [key, values] : filters) {
    if (out.size() > 1) out += ',';
    core::json::EncodeString(key, out);
    out += ":[";
    for (size_t i = 0; i < values.size(); i++) {
      if (i > 0) out += ',';
      core::json::EncodeString(values[i], out);
    }
    out += ']';
  }
  out += '}';
  return out;
}

// Calls from several threads can share one object: the strings and metric pointers are set in the
// constructor and not changed later, and negotiated_ is reached under its mutex.
class HTTPClient final : public Client {
 public:
  HTTPClient(std::shared_ptr<core::http::Client> http, std::string prefix, std::string annotations_subdomain,
             std::string api_version)
      : http_(std::move(http)),
        prefix_(std::move(prefix)),
        annotations_subdomain_(std::move(annotations_subdomain)),
        api_version_(std::move(api_version)),
        get_containers_timer_(core::metrics::GetTimer("docker_http_client_getcontainers_timer")),
        get_container_timer_(core::metrics::GetTimer("docker_http_client_getcontainer_timer")),
        get_daemon_info_timer_(core::metrics::GetTimer("docker_http_client_getdaemoninfo_timer")),
        api_request_timer_(core::metrics::GetTimer("docker_http_client_apirequest_timer")),
        stream_events_counter_(core::metrics::GetCounter("docker_http_client_stream_events_counter")) {}

  // The answer comes back undecoded with its body still to be read, so the caller closes it. The
  // timer therefore covers the request but not the reading.
  core::Result<Response> GetAPIRequest(std::string_view api_version, std::string_view path,
                                       std::string_view query) override {
    core::metrics::Deferred timed = api_request_timer_->Start();
    core::Result<Response> resp = Get(api_version, path, query);
    if (!resp.ok()) core::metrics::GetCounter("docker_http_client_apirequest_error_counter")->Increment();
    timed.Done();
    return resp;
  }

  // The time covers request, decoding and conversion. The inspects of a listing come through here
  // as well, so they count in this timer besides the listing's own.
  core::Result<ContainerPtr> GetContainer(std::string_view id) override {
    core::metrics::Deferred timed = get_container_timer_->Start();
    core::Result<ContainerPtr> info = Inspect(id);
    timed.Done();
    return info;
  }

  // Drops the unread ids: a caller that must tell a removed container from one that could not be
  // inspected needs ListContainers.
  core::Result<std::vector<ContainerPtr>> GetContainers() override {
    FW_ASSIGN_OR_RETURN(ContainerListing listing, ListContainers());
    return std::move(listing.containers);
  }

  core::Result<ContainerListing> ListContainers() override {
    core::metrics::Deferred timed = get_containers_timer_->Start();
    core::Result<ContainerListing> listing = List();
    timed.Done();
    return listing;
  }

  core::Result<DaemonInfo> GetDaemonInfo() override {
    core::metrics::Deferred timed = get_daemon_info_timer_->Start();
    core::Result<DaemonInfo> info = Info();
    timed.Done();
    return info;
  }

  core::Result<Response> StreamEvents(core::Time since, core::Time until, const EventFilters& filters) override {
    stream_events_counter_->Increment();
    const core::Duration timeout = http_->Configuration().DefaultTimeout;
    // An unset `until` means an open end and gives no warning. With a timeout of 30 s and an
    // `until` 60 s ahead the warning is logged, but the request is sent all the same.
    if (timeout > core::Duration::zero() && until != core::Time() &&
        timeout < until - core::SystemClock().Now()) {
      core::log::Warn().Printf("required to stream events for duration longer than default timeout for the client");
    }
    // Form values in ascending order of their keys.
    std::string query;
    // Keys go in unescaped, which holds for the three plain words used below. Values need the
    // escaping, as the filters carry quotes, braces and commas.
    const auto add = [&query](std::string_view key, const std::string& value) {
      if (!query.empty()) query += '&';
      query += key;
      query += '=';
      query += core::http::QueryEscape(value);
    };
    if (!filters.empty()) add("filters", EncodeFilters(filters));
    if (since != core::Time()) add("since", std::to_string(UnixSeconds(since)));
    if (until != core::Time()) add("until", std::to_string(UnixSeconds(until)));

    // The body is left for the caller to read as events arrive and to close. The error counter
    // sees a request that fails here, not a stream that breaks off later.
    core::Result<Response> resp = Get("", "/events", query);
    if (!resp.ok()) core::metrics::GetCounter("docker_http_client_events_error_counter")->Increment();
    return resp;
  }

 private:
  core::Result<ContainerPtr> Inspect(std::string_view id) {
    nlohmann::json doc;
    // The reference check has to precede the request because Get cleans the path: the id "../info"
    // would turn "/v1.41/containers/../info/json" into "/v1.41/info/json", another endpoint. A
    // refused id is not sent but counts as a failure.
    FW_RETURN_IF_ERROR(Fetch(CheckContainerReference(id), fmt::format("/containers/{}/json", id), "",
                             "docker_http_client_container_error_counter", kMaxRecordBody, &doc));
    FW_ASSIGN_OR_RETURN(std::shared_ptr<ContainerInfo> info,
                        ContainerFromJSON(doc, RecordSource::kEngineAPI, prefix_, annotations_subdomain_));
    // The record is formatted only when trace is on, and from the decoded fields, not from the
    // answer's text.
    if (core::log::TraceEnabled()) core::log::Trace().Printf("{}", FormatContainerInfo(*info));
    return ContainerPtr(std::move(info));
  }

  core::Result<ContainerListing> List() {
    nlohmann::json doc;
    // Docker lists running containers alone by default; "all=true" adds the stopped ones.
    FW_RETURN_IF_ERROR(Fetch(core::Error(), "/containers/json", "all=true",
                             "docker_http_client_containers_error_counter", kMaxListingBody, &doc));
    // Iterating over a JSON object would visit its values, so without this check an unexpected
    // object could pass for a listing with no containers.
    if (!doc.is_array()) {
      return core::Errorf(core::ErrorKind::kInvalid, "failed to parse response as JSON. error: {} is not a list",
                          doc.type_name());
    }
    std::vector<std::string> ids;
    ids.reserve(doc.size());
    for (const nlohmann::json& entry : doc) {
      std::string id;
      // An entry without a readable id is skipped altogether. It cannot be reported as unread,
      // since there is no id to report.
      if (core::Error err = ReadString(entry, "Id", &id); !err.ok()) {
        core::log::Debug().Printf("failed to get container {}", err);
        continue;
      }
      ids.push_back(std::move(id));
    }
    // Each inspect writes just the slots of its own index, so no lock is needed and the listing's
    // order survives. `gone` holds chars because the elements of vector<bool> share bytes, and
    // parallel writes to neighbours would race.
    std::vector<ContainerPtr> inspected(ids.size());
    std::vector<char> gone(ids.size(), 0);
    core::ForEachAtOnce("docker-inspect", ids.size(), kInspectsAtOnce, [&](size_t i) {
      core::Result<ContainerPtr> info = GetContainer(ids[i]);
      if (!info.ok()) {
        core::log::Debug().Printf("failed to get container {}. {}", ids[i], info.error());
        // Removed since the listing; any other failure (an engine that holds the inspect of a container
        // it starts beyond the timeout) tells nothing of whether it is there.
        gone[i] = core::http::IsResponseError(info.error()) && info.error().http_status() == 404;
        return;
      }
      inspected[i] = std::move(*info);
    });
    ContainerListing out;
    out.containers.reserve(inspected.size());
    // An inspected container goes to `containers`, a removed one nowhere, the rest to `unread`.
    // With A read, B answered by 404 and C timed out, the result is containers {A} and unread {C}.
    for (size_t i = 0; i < ids.size(); i++) {
      if (inspected[i] != nullptr) {
        out.containers.push_back(std::move(inspected[i]));
      } else if (!gone[i]) {
        out.unread.push_back(std::move(ids[i]));
      }
    }
    return out;
  }

  core::Result<DaemonInfo> Info() {
    nlohmann::json doc;
    FW_RETURN_IF_ERROR(
        Fetch(core::Error(), "/info", "", "docker_http_client_daemon_info_error_counter", kMaxRecordBody, &doc));
    return DaemonInfoFromJSON(doc);
  }

  // A GET under the client's version, decoded whole. A request that fails, or that `refused` keeps from
  // being sent, counts in the counter `failures`.
  core::Error Fetch(const core::Error& refused, const std::string& path, std::string_view query,
                    std::string_view failures, size_t limit, nlohmann::json* doc) {
    // The refusal takes the place of the request's result, so both kinds of failure share the
    // branch below.
    core::Result<Response> resp = refused.ok() ? Get("", path, query) : refused;
    if (!resp.ok()) {
      core::metrics::GetCounter(failures)->Increment();
      return resp.error();
    }
    // An answer that arrives but does not decode returns its error without touching the counter.
    return DecodeAnswer(**resp, limit, doc);
  }

  // One GET of "/<version>/<path>", cleaned as a file path.
  core::Result<Response> Get(std::string_view api_version, std::string_view path, std::string_view query) {
    std::string version(api_version);
    // When no version can be agreed, the request fails here and is not sent.
    if (version.empty()) {
      FW_ASSIGN_OR_RETURN(version, DefaultVersion());
    }
    core::http::URL url;
    // Cleaning removes the double slash that a path with a leading "/" makes ("/v1.41//info"
    // becomes "/v1.41/info") and resolves dot segments: "networks/../info/" under v1.40 becomes
    // "/v1.40/info".
    url.Path = core::filepath::Clean(fmt::format("/{}/{}", version, path));
    url.RawQuery = std::string(query);
    core::http::ClientRequest req;
    req.Url = std::move(url);
    return http_->Do(req);
  }

  // The configured version, or the one agreed with the daemon on the first request that needs it.
  core::Result<std::string> DefaultVersion() {
    if (!api_version_.empty()) return api_version_;
    // The lock is held across the request, so calls that start together wait for one answer
    // instead of each asking. A failed request leaves negotiated_ empty, and the next call asks
    // again.
    core::MutexLock lock(negotiated_mu_);
    if (!negotiated_.empty()) return negotiated_;
    core::http::ClientRequest req;
    req.Url = core::http::URL{.Path = "/version"};
    FW_ASSIGN_OR_RETURN(Response resp, http_->Do(req));
    nlohmann::json doc;
    FW_RETURN_IF_ERROR(DecodeAnswer(*resp, kMaxVersionBody, &doc));
    std::string daemon_version;
    // An unreadable member does not fail the call: text that is no version gives
    // kFallbackApiVersion below, which is then kept like an agreed one.
    if (core::Error err = ReadString(doc, "ApiVersion", &daemon_version); !err.ok()) {
      core::log::Debug().Printf("unreadable API version of the docker daemon. {}", err);
    }
    negotiated_ = NegotiateApiVersion(daemon_version);
    core::log::Debug().Printf("docker daemon speaks API version {}: using {}", daemon_version, negotiated_);
    return negotiated_;
  }

  std::shared_ptr<core::http::Client> http_;
  const std::string prefix_;
  const std::string annotations_subdomain_;
  const std::string api_version_;
  // Raw pointers from the metrics registry; this class does not free them.
  core::metrics::Timer* get_containers_timer_;
  core::metrics::Timer* get_container_timer_;
  core::metrics::Timer* get_daemon_info_timer_;
  core::metrics::Timer* api_request_timer_;
  core::metrics::Counter* stream_events_counter_;

  core::Mutex negotiated_mu_;
  // Empty until a version is agreed, then unchanged for the life of the client.
  std::string negotiated_ FW_GUARDED_BY(negotiated_mu_);
};

}  // namespace

std::string NegotiateApiVersion(std::string_view daemon_version) {
  const std::optional<std::pair<int, int>> daemon = ParseVersion(daemon_version);
  if (!daemon) return std::string(kFallbackApiVersion);
  // Pairs compare by major, then minor, as numbers: (2, 3) is above (1, 51), while (1, 9) is below
  // it although "1.9" sorts after "1.51" as text. The right side is dereferenced unchecked, so
  // kNewestApiVersion must stay parseable.
  if (*daemon > *ParseVersion(kNewestApiVersion)) return std::string(kNewestApiVersion);
  return fmt::format("v{}.{}", daemon->first, daemon->second);
}

core::Result<std::shared_ptr<Client>> NewClient(const std::string& url, std::string prefix, core::Duration timeout,
                                                std::string annotations_subdomain, std::string api_version,
                                                std::shared_ptr<core::http::Canceler> stop) {
  FW_ASSIGN_OR_RETURN(core::http::URL parsed, core::http::URL::Parse(url));
  // Built before `parsed` is moved into the configuration. The text names the engine in outage
  // reports, so it leaves out the user part of the URL.
  const std::string peer = "the Docker engine at " + parsed.StringWithoutUser();
  core::http::ClientConfiguration conf;
  conf.Url = std::move(parsed);
  conf.DefaultTimeout = timeout;
  conf.Stop = std::move(stop);
  FW_ASSIGN_OR_RETURN(std::shared_ptr<core::http::Client> plain, core::http::NewClient(conf));
  // The watcher, the events input and every inspect tell one outage report.
  std::shared_ptr<core::http::Client> http =
      core::http::ReportingOutages(std::move(plain), std::make_shared<core::http::PeerOutage>(peer));
  return std::shared_ptr<Client>(std::make_shared<HTTPClient>(std::move(http), std::move(prefix),
                                                              std::move(annotations_subdomain),
                                                              std::move(api_version)));
}

}  // namespace fernwick::pipeline::input::docker::client::http
