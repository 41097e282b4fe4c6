#include "pipeline/input/kube/client/http/client.h"

#include <fstream>
#include <sstream>

#include "core/filepath/filepath.h"
#include "core/http/cached_client.h"
#include "core/http/peer_outage.h"
#include "core/log/log.h"
#include "core/strings.h"
#include "pipeline/input/kube/client/http/bearer_client.h"
#include "pipeline/input/kube/client/http/list_client.h"
#include "pipeline/input/kube/client/http/rest_path.h"

namespace fernwick::pipeline::input::kube::client::http {
namespace {

// What the HTTP client takes for a request timeout of zero.
constexpr core::Duration kDefaultRequestTimeout = std::chrono::seconds(30);

// The namespace of this pod: the "namespace" file that Kubernetes mounts beside the token.
std::string OwnNamespace(const std::string& token_path) {
  size_t slash = token_path.rfind('/');
  std::string dir = slash == std::string::npos ? "." : token_path.substr(0, slash);
  std::string path = core::filepath::Join(dir, "namespace");
  std::ifstream in(path);
  std::ostringstream text;
  if (in) text << in.rdbuf();
  std::string namespace_(core::TrimSpace(text.str()));
  if (namespace_.empty() || !CheckNamespace(namespace_).ok()) return "default";
  return namespace_;
}

// The client: one lister over the plain HTTP client, and caches made on demand.
class APIClient final : public Client {
 public:
  APIClient(std::shared_ptr<core::http::Client> http, KubernetesAPIConfiguration conf, core::Duration ttl)
      : http_(http), list_(std::make_shared<ListClientImpl>(http, http, nullptr, std::move(conf))), ttl_(ttl) {}

  core::Error Close() override { return list_->Close(); }
  KubernetesAPIConfiguration GetConfiguration() const override { return list_->GetConfiguration(); }
  core::Error GetList(std::string_view namespace_, std::string_view kind, std::string_view api_version,
                      Query& query, const ItemFunc& callback) override {
    return list_->GetList(namespace_, kind, api_version, query, callback);
  }
  core::Error GetListItem(std::string_view namespace_, std::string_view kind, std::string_view api_version,
                          std::string_view name, const DecodeFunc& out) override {
    return list_->GetListItem(namespace_, kind, api_version, name, out);
  }
  core::Result<std::unique_ptr<WatchResponse>> WatchList(std::string_view namespace_, std::string_view kind,
                                                         std::string_view api_version, Query& query) override {
    return list_->WatchList(namespace_, kind, api_version, query);
  }
  std::shared_ptr<ListNode> Nodes() override { return list_->Nodes(); }
  std::shared_ptr<ListNamespace> Namespaces() override { return list_->Namespaces(); }
  std::shared_ptr<ListService> Services() override { return list_->Services(); }
  std::shared_ptr<ListEndpoint> Endpoints() override { return list_->Endpoints(); }
  std::shared_ptr<ListWatchClient> WithCanceler(std::shared_ptr<core::http::Canceler> canceler) override {
    return list_->WithCanceler(std::move(canceler));
  }

  std::shared_ptr<ListWatchClient> WithCache() override {
    std::shared_ptr<core::http::CachedClient> cache = core::http::WithCache(http_, ttl_, /*compress=*/true);
    return std::make_shared<ListClientImpl>(cache, http_, cache, list_->GetConfiguration());
  }
  core::Duration MetadataTTL() const override { return ttl_; }

 private:
  std::shared_ptr<core::http::Client> http_;
  std::shared_ptr<ListClientImpl> list_;
  core::Duration ttl_;
};

}  // namespace

int64_t DefaultWatchSeconds(core::Duration request_timeout) {
  int64_t seconds = std::chrono::duration_cast<std::chrono::milliseconds>(request_timeout).count() * 8 / 10 / 1000;
  return seconds < 1 ? 1 : seconds;
}

core::Result<std::shared_ptr<Client>> NewKubernetesAPIClient(const std::string& base_url,
                                                            KubernetesAPIConfiguration configuration,
                                                            const std::string& token_path,
                                                            const std::string& ca_path,
                                                            const std::string& user_agent,
                                                            core::Duration metadata_ttl,
                                                            std::shared_ptr<core::http::Canceler> stop) {
  FW_ASSIGN_OR_RETURN(core::http::URL url, core::http::URL::Parse(base_url));
  core::http::ClientConfiguration http;
  http.Url = std::move(url);
  http.CAPath = ca_path;
  http.Stop = std::move(stop);
  http.DefaultTimeout =
      configuration.Timeout > core::Duration::zero() ? configuration.Timeout : kDefaultRequestTimeout;
  http.Headers.Set("User-Agent", user_agent);
  // No "Accept-Encoding" of our own: the HTTP client asks for gzip itself and then decodes the answers.
  const std::string peer = "the Kubernetes API server at " + http.Url->StringWithoutUser();
  FW_ASSIGN_OR_RETURN(std::shared_ptr<BearerClient> client, BearerClient::New(std::move(http), token_path));
  if (configuration.Namespace.empty()) configuration.Namespace = OwnNamespace(token_path);
  FW_RETURN_IF_ERROR(CheckNamespace(configuration.Namespace));
  // Every watch, list and lookup tells one outage report, so that an outage gives one warning, not one per
  // stream and retry.
  std::shared_ptr<core::http::Client> reporting =
      core::http::ReportingOutages(std::move(client), std::make_shared<core::http::PeerOutage>(peer));
  return std::shared_ptr<Client>(
      std::make_shared<APIClient>(std::move(reporting), std::move(configuration), metadata_ttl));
}

}  // namespace fernwick::pipeline::input::kube::client::http
