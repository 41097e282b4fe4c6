// The statically configured Prometheus endpoints: one static watcher per [input.prometheus::<name>]
// section. The Docker and Kubernetes environments call this from their own initialization, the Kubernetes
// one with its list client, which service and endpoint texts need.
#include <map>

#include "core/env/env.h"
#include "core/generator/generator.h"
#include "core/http/url.h"
#include "core/log/log.h"
#include "core/metrics/metrics.h"
#include "environment/instance.h"
#include "environment/resolve_file.h"
#include "pipeline/input/prometheus/static_watcher.h"
#include "pipeline/pipeline_builder.h"

namespace fernwick::environment {

namespace {

using namespace std::chrono_literals;
namespace prometheus = pipeline::input::prometheus;

constexpr core::Duration kDefaultInterval = 60s;

// `endpoint`, then the endpoint.<key> values in ascending order of their keys, with "${NAME}" references
// filled from the environment.
std::vector<std::string> EndpointTexts(const configuration::Configuration_Prometheus& section) {
  // Holds copies, so filling in references leaves the section's own texts unchanged. An empty
  // `endpoint` is left out, but endpoint.<key> values are taken even when empty.
  std::vector<std::string> urls;
  if (!section.Endpoint.empty()) urls.push_back(section.Endpoint);
  for (const auto& [key, url] : section.Endpoints) urls.push_back(url);  // a std::map: in key order
  for (std::string& url : urls) url = core::env::Format(url);
  return urls;
}

}  // namespace

// Needs OutputFactory to be set up already. A disabled section or one without URLs is skipped,
// while a watcher that cannot be built ends the loop with its error; watchers registered before it
// keep their closers.
core::Error Instance::InitPrometheusCollection(std::shared_ptr<pipeline::input::kube::client::ListClient> kubeClient) {
  core::metrics::Counter* enabled = core::metrics::GetCounter(Type + "_configuration_prometheus_enabled");
  const std::map<std::string, configuration::Configuration_Prometheus>& sections = Configuration.InputPrometheus;
  if (sections.empty()) {
    enabled->Store(0);
    core::log::Debug().Printf("not prometheus metrics");
    return {};
  }
  // Counts the configured sections, disabled and skipped ones included.
  enabled->Store(static_cast<int64_t>(sections.size()));
  core::log::Debug().Printf("constructing prometheus inputs");
  // Created once outside the loop, so all sections draw their seeds from the same generator.
  std::unique_ptr<core::generator::ID64Generator> seeds = core::generator::NewID64Generator(clock_);

  int registered = 0;
  for (const auto& [name, section] : sections) {
    if (section.Disabled) continue;
    std::vector<std::string> urls = EndpointTexts(section);
    if (urls.empty()) {
      core::log::Warn().Printf("skipping {} as no urls", name);
      continue;
    }
    pipeline::EventAnnotations annotations;
    // The endpoint as written, but never with the password of its user information.
    annotations.Source = !section.Source.empty()    ? section.Source
                         : section.Endpoint.empty() ? std::string()
                                                    : core::http::LoggableURL(section.Endpoint);
    annotations.Type = section.Type;
    annotations.Index = section.Index;
    annotations.Host = core::env::Format(section.Host);

    // Works on a clone, so the seed of one section reaches neither BaseFields nor the next
    // section. A "seed" already among the base fields is replaced.
    pipeline::EventFields fields = BaseFields.CloneWith(1);
    fields.V.insert_or_assign("seed", pipeline::FieldValue(seeds->New().String()));

    pipeline::PipelineBuilder builder = pipeline::NewPipelineBuilder("prometheus-collector")
                                            .SetOutputBuilder(OutputFactory->Get(section.Output))
                                            .WithClock(clock_);
    core::Duration interval = section.Interval;
    // Only an exact zero counts as not set.
    if (interval == core::Duration::zero()) {
      core::log::Warn().Printf("interval is not set for [input.prometheus::{}], using 60s by default", name);
      interval = kDefaultInterval;
    }
    // Half the interval is passed along with the interval itself, so the 60s default gives 30s and
    // 60s. The URLs, annotations and builder are moved and must not be used afterwards; kubeClient
    // is not moved, because later sections need it too.
    core::Result<std::shared_ptr<prometheus::staticWatcher>> watcher = prometheus::NewStaticWatcher(
        name, resolveFileWithGlob(section.TokenPath), resolveFileWithGlob(section.CertPath),
        resolveFileWithGlob(section.ClientCertPath), resolveFileWithGlob(section.ClientKeyPath), section.Insecure,
        interval / 2, HTTPClient, std::move(urls), std::move(annotations), interval, fields, section.IncludeHelp,
        kubeClient, std::move(builder),
        prometheus::ParserLimits::WithDefaults(section.MaxBodySize.bytes(), section.MaxLineSize.bytes()), clock_);
    if (!watcher.ok()) return watcher.error();
    std::shared_ptr<prometheus::staticWatcher> running = std::move(*watcher);
    // The closure shares ownership, which keeps the watcher alive until its closer is released.
    // The first argument counts registered watchers only: 100, 101 and so on, with no gaps for
    // skipped sections.
    AddCloser(100 + registered, name, [running] { return running->Close(); });
    registered++;
  }
  return {};
}

}  // namespace fernwick::environment
