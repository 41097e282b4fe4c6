/*
 * Reads Kubernetes objects over HTTP: a single object, a whole list page by page, or a watch that
 * stays open. Each of the three calls builds a path and URL, sends the request with the view's
 * canceler, and counts a failure under a number for the step that failed; the numbers mean
 * different steps in different calls. Gets and lists go through base_, read the full body and
 * close the response before they return. A watch goes through plain_ and hands its open response
 * to the caller.
 */
#include "pipeline/input/kube/client/http/list_client.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "core/log/log.h"
#include "core/metrics/metrics.h"
#include "core/strconv.h"
#include "pipeline/input/kube/client/http/client.h"
#include "pipeline/input/kube/client/http/rest_path.h"
#include "pipeline/input/kube/client/http/watch_response.h"
#include "pipeline/input/json_member.h"

namespace fernwick::pipeline::input::kube::client::http {
namespace {

// The metrics of one operation on one kind: "<product>_http_client_<op>_<version>_<kind>_<suffix>".
class OpMetrics {
 public:
  // The stem is built once and each metric adds its suffix. With Product "x", a failed decode in a
  // "get_list" of kind "pod" in "v1" counts in "x_http_client_get_list_v1_pod_error_2_counter".
  OpMetrics(const KubernetesAPIConfiguration& conf, std::string_view op, std::string_view api_version,
            std::string_view kind)
      : stem_(fmt::format("{}_http_client_{}_{}_{}", conf.Product, op, api_version, kind)) {}
  core::metrics::Timer* Timer() const { return core::metrics::GetTimer(stem_ + "_timer"); }
  void CountError(int n) const { core::metrics::GetCounter(fmt::format("{}_error_{}_counter", stem_, n))->Increment(); }
  void Count() const { core::metrics::GetCounter(stem_ + "_counter")->Increment(); }

 private:
  std::string stem_;
};

// Records the time of a whole call when it leaves.
class TimedCall {
 public:
  explicit TimedCall(core::metrics::Timer* timer) : deferred_(timer->Start()) {}
  // Runs on every way out of the method, so failed calls are timed as well.
  ~TimedCall() { deferred_.Done(); }

 private:
  core::metrics::Deferred deferred_;
};

// A failed close is only logged, so it never replaces the result or the error the caller is about
// to return.
void CloseResponse(core::http::ClientResponse& resp) {
  if (core::Error err = resp.Close(); !err.ok()) core::log::Warn().Printf("failed to close response. {}", err);
}

core::Result<core::http::URL> RequestURL(const std::string& path, const Query& query) {
  std::string text = path;
  std::string encoded = EncodeQuery(query);
  if (!encoded.empty()) text += "?" + encoded;
  return core::http::URL::Parse(text);
}

// GET of a path built from data, or the error of building it.
core::Result<std::unique_ptr<core::http::ClientResponse>> Send(
    core::http::ClientBase& base, const core::Result<std::string>& path,
    std::shared_ptr<core::http::Canceler> canceler) {
  // Taking the path as a Result lets GetListItem treat a path that cannot be built like a request
  // that failed.
  if (!path.ok()) return path.error();
  FW_ASSIGN_OR_RETURN(core::http::URL url, RequestURL(*path, {}));
  core::http::ClientRequest req;
  req.Url = std::move(url);
  req.Cancel = std::move(canceler);
  return base.Do(req);
}

// One page of a list: its items as JSON texts and the token of the next page.
core::Error DecodePage(std::string_view body, std::vector<std::string>* items, std::string* next) {
  nlohmann::json doc;
  FW_RETURN_IF_ERROR(ParseJSON(body, &doc));
  if (!doc.is_object()) return core::Error("json: cannot unmarshal list: not an object", core::ErrorKind::kInvalid);
  // Without metadata the next token stays empty, which GetList takes as the last page.
  if (const nlohmann::json* metadata = Member(doc, "metadata")) {
    FW_RETURN_IF_ERROR(ReadString(*metadata, "continue", next));
  }
  if (const nlohmann::json* list = Member(doc, "items")) {
    if (!list->is_array()) return core::Error("json: cannot unmarshal items: not an array", core::ErrorKind::kInvalid);
    items->reserve(list->size());
    // Each item is written back to text, so it outlives the parsed page and the callback can
    // decode it in its own way.
    for (const nlohmann::json& item : *list) items->push_back(item.dump());
  }
  return core::Error();
}

}  // namespace

ListClientImpl::ListClientImpl(std::shared_ptr<core::http::ClientBase> base,
                               std::shared_ptr<core::http::Client> plain,
                               std::shared_ptr<core::http::CachedClient> cache,
                               KubernetesAPIConfiguration configuration)
    : base_(std::move(base)), plain_(std::move(plain)), cache_(std::move(cache)), conf_(std::move(configuration)) {}

// The view shares the clients and the cache with this object but has a canceler of its own, so
// canceling through it leaves requests made by this object alone. Close on a view closes the
// shared cache for the others too.
std::shared_ptr<ListWatchClient> ListClientImpl::WithCanceler(
    std::shared_ptr<core::http::Canceler> canceler) {
  auto view = std::make_shared<ListClientImpl>(base_, plain_, cache_, conf_);
  view->canceler_ = std::move(canceler);
  return view;
}

core::Error ListClientImpl::Close() {
  if (cache_) return cache_->Close();
  return core::Error();
}

core::Error ListClientImpl::GetListItem(std::string_view namespace_, std::string_view kind,
                                        std::string_view api_version, std::string_view name,
                                        const DecodeFunc& out) {
  OpMetrics metrics(conf_, "get_list_item", api_version, kind);
  TimedCall timed(metrics.Timer());

  core::Result<std::unique_ptr<core::http::ClientResponse>> resp =
      Send(*base_, ObjectPath(namespace_, kind, api_version, name), canceler_);
  if (!resp.ok()) {
    metrics.CountError(1);
    const core::Error& err = resp.error();
    // A failed send counts twice: once as 1, then by kind. A 503 adds 3; a 404, a failure with no
    // HTTP status or a path that could not be built adds 4.
    metrics.CountError(core::http::IsResponseError(err) && err.http_status() >= 500 ? 3 : 4);
    return err;
  }
  core::Result<std::string> body = (*resp)->BodyText();
  // The decoder runs only on a body that was read in full; its error and a read error are both
  // counted as 2.
  core::Error err = body.ok() ? out(*body) : body.error();
  if (!err.ok()) metrics.CountError(2);
  CloseResponse(**resp);
  return err;
}

// Writes "limit" and "continue" into the caller's query, so each listing needs a query of its own:
// a "continue" left from an earlier one would go out with the first request. The time recorded
// covers all pages and the callbacks.
core::Error ListClientImpl::GetList(std::string_view namespace_, std::string_view kind, std::string_view api_version,
                                    Query& query, const ItemFunc& callback) {
  OpMetrics metrics(conf_, "get_list", api_version, kind);
  TimedCall timed(metrics.Timer());

  if (FirstValue(query, "limit").empty()) query["limit"] = {std::to_string(conf_.ListLimit)};
  core::Result<std::string> path = ListPath(namespace_, kind, api_version);
  if (!path.ok()) {
    metrics.CountError(1);
    return path.error();
  }
  std::string token;
  // One request per turn, until a page brings no token. With a limit of 500 and 1200 objects in
  // full pages, the turns give 500, 500 and 200 items, and the third page has an empty token.
  while (true) {
    if (!token.empty()) query["continue"] = {token};
    core::Result<core::http::URL> url = RequestURL(*path, query);
    if (!url.ok()) {
      metrics.CountError(1);
      return url.error();
    }
    core::http::ClientRequest req;
    req.Url = std::move(*url);
    req.Cancel = canceler_;
    core::Result<std::unique_ptr<core::http::ClientResponse>> resp = base_->Do(req);
    if (!resp.ok()) {
      metrics.CountError(1);
      return resp.error();
    }
    core::Result<std::string> body = (*resp)->BodyText();
    std::vector<std::string> items;
    std::string next;
    core::Error err = body.ok() ? DecodePage(*body, &items, &next) : body.error();
    // Closed before the callbacks run, so that slow ones do not keep the response open; the items
    // are copies and do not need it.
    CloseResponse(**resp);
    if (!err.ok()) {
      metrics.CountError(2);
      metrics.CountError(3);
      // No item of a page that fails to decode reaches the callback, but those of earlier pages
      // already have, so a caller can be left with part of the list.
      return err;
    }
    for (const std::string& item : items) {
      // An error from the callback ends the listing at once: the rest of the page is skipped and
      // no further page is requested.
      if (core::Error failed = callback(item); !failed.ok()) {
        metrics.CountError(4);
        return failed;
      }
    }
    if (next.empty()) return core::Error();
    token = std::move(next);
  }
}

core::Result<std::unique_ptr<WatchResponse>> ListClientImpl::WatchList(std::string_view namespace_,
                                                                       std::string_view kind,
                                                                       std::string_view api_version, Query& query) {
  OpMetrics metrics(conf_, "watch_list", api_version, kind);
  metrics.Count();

  core::Duration request_timeout = plain_->Configuration().DefaultTimeout;
  core::Result<int64_t> asked = core::ParseInt(FirstValue(query, "timeoutSeconds"));
  // A "timeoutSeconds" that is missing, unreadable or not above zero is replaced by the default,
  // and written back to the query so that the server and the transfer timeout below use the same
  // number. Asked for 300 with a request timeout of 30 seconds, the transfer may last 330.
  int64_t seconds = asked.ok() && *asked > 0 ? *asked : DefaultWatchSeconds(request_timeout);
  if (!asked.ok() || *asked <= 0) query["timeoutSeconds"] = {std::to_string(seconds)};
  query["watch"] = {"1"};

  core::Result<std::string> path = ListPath(namespace_, kind, api_version);
  // Carries a path error over into url, so that the one check below handles both failures.
  core::Result<core::http::URL> url = path.ok() ? RequestURL(*path, query) : core::Result<core::http::URL>(path.error());
  if (!url.ok()) {
    metrics.CountError(1);
    return url.error();
  }
  core::http::ClientRequest req;
  req.Url = std::move(*url);
  req.Cancel = canceler_;
  // The server ends the watch after `seconds`; the transfer may last that long and a request time more.
  req.Timeout = std::chrono::seconds(seconds) + request_timeout;
  core::Result<std::unique_ptr<core::http::ClientResponse>> resp = plain_->Do(req);
  if (!resp.ok()) {
    metrics.CountError(1);
    return resp.error();
  }
  core::Result<core::http::Reader*> body = (*resp)->BodyReader();
  if (!body.ok() || *body == nullptr) {
    metrics.CountError(2);
    CloseResponse(**resp);
    return body.ok() ? core::Error("watch answer has no body") : body.error();
  }
  // The response moves into the watch along with the reader taken from it, so it is not closed
  // here as on the error path above.
  return std::unique_ptr<WatchResponse>(new HTTPWatchResponse(std::move(*resp), *body));
}

}  // namespace fernwick::pipeline::input::kube::client::http
