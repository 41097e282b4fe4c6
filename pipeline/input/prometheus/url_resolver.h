// The resolvers that turn one endpoint text of a static Prometheus section into the current list of target
// URLs: the fixed URL itself, the cluster address of a Kubernetes service ("service-http://name/path"), or
// every address of a Kubernetes endpoints object ("endpoint-https://name:port/path").
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/http/url.h"
#include "pipeline/input/kube/client/list_client.h"

namespace fernwick::pipeline::input::prometheus {

struct prometheusUrl {
  std::string url;
  std::string host;  // the host annotation of the target's events; empty for none
  // The target is the host the endpoint text names, or this host itself: a bearer token may travel there
  // over plain http. Targets found in the cluster get it over https only.
  bool configuredHost = false;
  bool operator==(const prometheusUrl&) const = default;
};

class urlResolver {
 public:
  virtual ~urlResolver() = default;
  // The current targets; a failed lookup gives an empty list.
  virtual std::vector<prometheusUrl> resolve() = 0;
};

class staticURLResolver final : public urlResolver {
 public:
  explicit staticURLResolver(std::string url) : result_{prometheusUrl{std::move(url), "", true}} {}
  std::vector<prometheusUrl> resolve() override { return result_; }

 private:
  std::vector<prometheusUrl> result_;
};

// One URL: the protocol, the service's cluster address and first TCP port, and the configured path.
class urlResolverService final : public urlResolver {
 public:
  urlResolverService(std::shared_ptr<kube::client::ListClient> kubeClient, std::string serviceName,
                     std::string serviceProtocol, std::string path)
      : kubeClient_(std::move(kubeClient)),
        serviceName_(std::move(serviceName)),
        serviceProtocol_(std::move(serviceProtocol)),
        path_(std::move(path)) {}
  std::vector<prometheusUrl> resolve() override;

 private:
  std::shared_ptr<kube::client::ListClient> kubeClient_;
  std::string serviceName_;
  std::string serviceProtocol_;
  std::string path_;
};

// One URL per address and TCP port of the endpoints object (only the configured port when one is given):
// the configured URL with the protocol and that address; its events carry the address as their host.
class urlResolverEndpoint final : public urlResolver {
 public:
  urlResolverEndpoint(std::shared_ptr<kube::client::ListClient> kubeClient, std::string endpointProtocol,
                      std::string endpointName, std::string endpointPort, core::http::URL urlParsed)
      : kubeClient_(std::move(kubeClient)),
        endpointProtocol_(std::move(endpointProtocol)),
        endpointName_(std::move(endpointName)),
        endpointPort_(std::move(endpointPort)),
        urlParsed_(std::move(urlParsed)) {}
  std::vector<prometheusUrl> resolve() override;

 private:
  std::shared_ptr<kube::client::ListClient> kubeClient_;
  std::string endpointProtocol_;
  std::string endpointName_;
  std::string endpointPort_;
  core::http::URL urlParsed_;
};

// The message of a URL text's parse error as it may be logged: without the password of the text's user
// information, which the error would otherwise quote.
std::string LoggableParseError(std::string_view text, const core::Error& err);

}  // namespace fernwick::pipeline::input::prometheus
