#include "pipeline/input/prometheus/url_resolver.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/log/log.h"
#include "core/metrics/metrics.h"
#include "core/quote.h"

namespace fernwick::pipeline::input::prometheus {

std::vector<prometheusUrl> urlResolverService::resolve() {
  std::string address = kubeClient_->Services()->GetService(serviceName_);
  if (address.empty()) return {};
  core::log::Debug().Printf("endpoint {}://{}", serviceProtocol_, serviceName_);
  return {prometheusUrl{serviceProtocol_ + "://" + address + path_, "", false}};
}

std::vector<prometheusUrl> urlResolverEndpoint::resolve() {
  std::vector<std::string> addresses = kubeClient_->Endpoints()->GetEndpoint(endpointName_, endpointPort_);
  if (addresses.empty()) return {};
  core::log::Debug().Printf("endpoint [{}]", fmt::join(addresses, " "));
  std::vector<prometheusUrl> urls;
  urls.reserve(addresses.size());
  for (std::string& address : addresses) {
    core::http::URL u = urlParsed_;
    u.Scheme = endpointProtocol_;
    u.Host = address;
    urls.push_back(prometheusUrl{u.String(), std::move(address), false});
  }
  static core::metrics::Rate* counts = core::metrics::GetRate("prometheus_url_resolved_endpoint_url_counts");
  counts->Value(static_cast<int64_t>(urls.size()));
  return urls;
}

std::string LoggableParseError(std::string_view text, const core::Error& err) {
  const std::string loggable = core::http::LoggableURL(text);
  if (loggable == text) return std::string(err.message());
  // The reason may quote a piece of the user information (an escape sequence): say only where it failed.
  return fmt::format("parse {}: invalid URL", core::Quote(loggable));
}

}  // namespace fernwick::pipeline::input::prometheus
