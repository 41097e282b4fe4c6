#include <algorithm>

#include "core/duration.h"
#include "core/generator/generator.h"
#include "core/http/client.h"
#include "core/http/header.h"
#include "core/http/peer_outage.h"
#include "core/log/log.h"
#include "core/metrics/metrics.h"
#include "environment/instance.h"
#include "pipeline/output/devnull/devnull.h"
#include "pipeline/output/splunk/index_separator.h"
#include "pipeline/output/splunk/writer.h"
#include "pipeline/output/threads_builder.h"

namespace fernwick::environment {
namespace {

using configuration::Configuration_OutputSplunk;
using core::http::URL;
namespace splunk = pipeline::output::splunk;

constexpr int64_t kDefaultBatchBytes = 786432;

// The part of a URL that names the endpoint on its host: path, query and fragment.
URL PathPart(const URL& u) {
  URL p;
  p.Opaque = u.Opaque;
  p.Path = u.Path;
  p.RawPath = u.RawPath;
  p.ForceQuery = u.ForceQuery;
  p.RawQuery = u.RawQuery;
  p.Fragment = u.Fragment;
  p.RawFragment = u.RawFragment;
  return p;
}

URL BasePart(const URL& u) {
  URL b;
  b.Scheme = u.Scheme;
  b.User = u.User;
  b.Host = u.Host;
  return b;
}

bool SameEndpoint(const URL& a, const URL& b) {
  return a.Path == b.Path && a.RawPath == b.RawPath && a.RawQuery == b.RawQuery && a.Fragment == b.Fragment;
}

// Every URL of one list posts to one endpoint: the first sets `path`, the others must match it.
core::Error CheckSameEndpoint(std::optional<URL>& path, const URL& url) {
  if (!path) {
    path = PathPart(url);
    return core::Error();
  }
  if (SameEndpoint(*path, url)) return core::Error();
  return core::Errorf(core::ErrorKind::kInvalid, "splunk url post path differs. {} != {}", path->String(),
                      PathPart(url).String());
}

// The first URL and then the family's values in key order (byte order), empty values skipped.
std::vector<std::string> UrlList(const std::optional<std::string>& first,
                                 const std::map<std::string, std::string>& family, bool ack) {
  std::vector<std::string> urls;
  if (first && !first->empty()) {
    if (!ack) core::log::Debug().Printf("registering splunk url {}", core::http::LoggableURL(*first));
    urls.push_back(*first);
  }
  for (const auto& [key, value] : family) {
    if (value.empty()) continue;
    if (ack) {
      core::log::Debug().Printf("registering splunk ack url {} (key {})", core::http::LoggableURL(value),
                                key);
    } else {
      core::log::Debug().Printf("registering splunk url {} (key {})", core::http::LoggableURL(value), key);
    }
    urls.push_back(value);
  }
  return urls;
}

// A value from the configuration that travels in a header. A trailing line break (the last line of a
// secret file, a file saved with CRLF endings) is dropped; any other control character would be refused by
// the client at every post, so it stops start-up, naming the key but never showing the value.
core::Result<std::string> HeaderValue(std::string_view key, std::string value) {
  value.resize(core::http::TrimTrailingLineBreaks(value).size());
  if (!core::http::ValidHeaderFieldValue(value)) {
    return core::Errorf(core::ErrorKind::kInvalid,
                        "key {} holds a control character, which an HTTP header cannot carry", key);
  }
  return value;
}

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// What to do with events of an index the collector does not know; the counter tells which was chosen.
splunk::IncorrectIndexBehavior IndexBehavior(const Configuration_OutputSplunk& section,
                                             const std::string& type) {
  splunk::IncorrectIndexBehavior behavior = splunk::IncorrectIndexBehavior::kRedirectToDefault;
  if (!section.IncorrectIndexBehavior) return behavior;
  const std::string b = Lower(*section.IncorrectIndexBehavior);
  core::metrics::Counter* counter = core::metrics::GetCounter(type + "_output_index_behavior");
  if (b == "drop") {
    behavior = splunk::IncorrectIndexBehavior::kDrop;
    counter->Store(1);
  } else if (b == "retry") {
    behavior = splunk::IncorrectIndexBehavior::kRetry;
    counter->Store(2);
  } else if (b == "redirecttodefault") {
    counter->Store(0);
  }
  return behavior;
}

// How the client picks among several URLs; an empty value means round-robin.
core::Result<std::string> UrlSelection(const Configuration_OutputSplunk& section, const std::string& type) {
  std::string selection = section.UrlSelection.value_or("random-with-round-robin");
  core::metrics::Counter* counter = core::metrics::GetCounter(type + "_output_url_selection");
  if (selection.empty() || selection == "round-robin") {
    selection = "round-robin";
    counter->Store(0);
  } else if (selection == "random-with-round-robin") {
    counter->Store(1);
  } else if (selection == "random") {
    counter->Store(2);
  } else {
    return core::Errorf(core::ErrorKind::kInvalid, "unknown url selection {}", selection);
  }
  return selection;
}

// Where a section posts: one post path (and acknowledgement path) shared by every URL, and the base URL
// (scheme, user, host) of each.
struct Endpoints {
  URL post_path;
  std::optional<URL> ack_path;
  std::vector<URL> bases;
};

// An acknowledgement URL goes to the same collector as the URL it belongs to.
core::Error CheckAckUrl(const URL& url, const std::string& ack_text, std::optional<URL>& ack_path) {
  core::Result<URL> ack = URL::Parse(ack_text);
  if (!ack.ok()) return ack.error();
  FW_RETURN_IF_ERROR(CheckSameEndpoint(ack_path, *ack));
  if (ack->Scheme != url.Scheme || ack->Host != url.Host) {
    return core::Errorf(core::ErrorKind::kInvalid,
                        "host and scheme does not match between splunk url and ack url: {}://{} != {}://{}",
                        url.Scheme, url.Host, ack->Scheme, ack->Host);
  }
  return core::Error();
}

core::Result<Endpoints> ParseEndpoints(const std::vector<std::string>& urls,
                                       const std::vector<std::string>& ack_urls) {
  if (urls.empty()) return core::Error("splunk url is not specified", core::ErrorKind::kInvalid);
  if (!ack_urls.empty() && ack_urls.size() < urls.size()) {
    return core::Errorf(core::ErrorKind::kInvalid, "every splunk url needs an ack url: {} urls, {} ack urls",
                        urls.size(), ack_urls.size());
  }
  std::optional<URL> post_path;
  Endpoints endpoints;
  for (size_t i = 0; i < urls.size(); i++) {
    core::Result<URL> url = URL::Parse(urls[i]);
    core::log::Debug().Printf("parsing url: {}", core::http::LoggableURL(urls[i]));
    if (!url.ok()) return url.error();
    FW_RETURN_IF_ERROR(CheckSameEndpoint(post_path, *url));
    if (!ack_urls.empty()) FW_RETURN_IF_ERROR(CheckAckUrl(*url, ack_urls[i], endpoints.ack_path));
    endpoints.bases.push_back(BasePart(*url));
  }
  endpoints.post_path = std::move(*post_path);
  return endpoints;
}

// The shared paths are worth a line only where several URLs share them.
void AnnounceEndpoints(const Endpoints& endpoints, const std::string& type) {
  if (endpoints.bases.size() > 1) {
    core::log::Info().Printf("using post path = {}", endpoints.post_path.String());
    if (endpoints.ack_path) core::log::Info().Printf("using ack path = {}", endpoints.ack_path->String());
  }
  core::metrics::GetCounter(type + "_output_urls_count")->Store(static_cast<int64_t>(endpoints.bases.size()));
}

// One client for all writers of the section, with a pooled connection or two for each.
core::Result<std::shared_ptr<core::http::Client>> NewSectionClient(const Configuration_OutputSplunk& section,
                                                                   const std::vector<URL>& bases,
                                                                   const std::string& selection, int threads,
                                                                   const std::string& user_agent,
                                                                   core::Clock& clock) {
  core::http::ClientConfiguration client_conf;
  client_conf.CAPath = section.CaPath.value_or("");
  client_conf.CAName = section.CaName.value_or("");
  client_conf.Insecure = section.Insecure.value_or(false);
  client_conf.ClientCertPath = section.ClientCertPath.value_or("");
  client_conf.ClientKeyPath = section.ClientKeyPath.value_or("");
  client_conf.ProxyURL = section.ProxyUrl.value_or("");
  FW_ASSIGN_OR_RETURN(const std::string token, HeaderValue("token", section.Token.value_or("")));
  const std::string proxy_auth = section.ProxyBasicAuth.value_or("");
  FW_ASSIGN_OR_RETURN(client_conf.ProxyBasicAuthorization, HeaderValue("proxyBasicAuth", proxy_auth));
  if (section.Timeout) client_conf.DefaultTimeout = *section.Timeout;
  if (section.Frequency) client_conf.DefaultIdleConnTimeout = *section.Frequency * 10;
  client_conf.MaxIdleConns = 4 * threads;
  client_conf.MaxIdleConnsPerHost = 2 * threads;
  client_conf.Headers.Set("X-Splunk-Request-Channel", core::generator::UUID4());
  client_conf.Headers.Set("Authorization", "Splunk " + token);
  client_conf.Headers.Set("User-Agent", user_agent);
  client_conf.Headers.Set("Accept", "application/json");
  client_conf.Urls = bases;
  client_conf.UrlSelection = selection;
  return core::http::NewClient(client_conf, clock);
}

// The outage record the section's writers share, naming the collectors (without user information) in its
// messages.
std::shared_ptr<core::http::PeerOutage> CollectorOutage(const std::vector<URL>& bases, core::Clock& clock) {
  std::string collectors;
  for (const URL& url : bases) collectors += (collectors.empty() ? "" : ", ") + url.StringWithoutUser();
  return std::make_shared<core::http::PeerOutage>(
      fmt::format("the collector{} at {}", bases.size() > 1 ? "s" : "", collectors),
      core::http::PeerOutage::DefaultBound(), clock, &core::http::DeliveryOutages::Process());
}

// The settings every writer of the section shares.
core::Result<splunk::WriterSettings> WriterSettingsOf(const Configuration_OutputSplunk& section,
                                                      std::shared_ptr<core::http::Client> client,
                                                      Endpoints endpoints,
                                                      splunk::IncorrectIndexBehavior behavior,
                                                      core::Clock& clock) {
  splunk::WriterSettings settings;
  settings.client = std::move(client);
  settings.outage = CollectorOutage(endpoints.bases, clock);
  settings.postPath = std::move(endpoints.post_path);
  settings.ackPath = std::move(endpoints.ack_path);
  settings.ackEnabled = section.AckEnabled.value_or(false);
  settings.ackTimeout = section.AckTimeout.value_or(std::chrono::seconds(30));
  settings.sendFrequency = section.Frequency.value_or(std::chrono::seconds(5));
  if (settings.sendFrequency <= core::Duration(0)) {
    return core::Errorf(core::ErrorKind::kInvalid, "frequency must be positive, have {}",
                        core::FormatDuration(settings.sendFrequency));
  }
  settings.sendBytes = section.BatchSize ? static_cast<int64_t>(static_cast<uint64_t>(*section.BatchSize))
                                         : kDefaultBatchBytes;
  settings.sendEvents = section.Events.value_or(0);
  settings.incorrectIndexBehavior = behavior;
  settings.accurateEstimate = section.AccurateEstimate.value_or(false);
  settings.gzipCompressionLevel = configuration::GetCompressionLevel(section.CompressionLevel.value_or(""));
  settings.defaultIndex = section.DefaultIndex.value_or("");
  settings.defaultMetricsIndex = section.DefaultMetricsIndex.value_or("");
  settings.clock = &clock;
  return settings;
}

// One writer: with a dedicated client per index, a separator that keeps a writer per index; otherwise one
// writer for every index. `label` starts its log lines.
core::Result<std::shared_ptr<pipeline::Output>> NewWriter(const splunk::WriterSettings& settings,
                                                          bool dedicated, const std::string& label) {
  splunk::WriterSettings s = settings;
  if (!dedicated) {
    s.id = label + "index=\"*\" ";
    return splunk::NewSplunkPipelineOutput(std::move(s));
  }
  s.id = label;
  core::Result<std::shared_ptr<pipeline::Output>> separator =
      splunk::NewSplunkIndexSeparator(std::move(s), settings.sendFrequency * 30);
  if (!separator.ok()) {
    core::log::Debug().Printf("failed to create splunk output. {}", separator.error());
    return core::Wrap(separator.error(), "failed to create Splunk output. {}", separator.error());
  }
  return separator;
}

// The section's writers, started at once.
core::Result<std::vector<std::shared_ptr<pipeline::Output>>> StartWriters(
    const Configuration_OutputSplunk& section, const splunk::WriterSettings& settings, int threads,
    const std::string& label, const std::string& type) {
  const bool dedicated = section.DedicatedClientPerIndex.value_or(false);
  std::vector<std::shared_ptr<pipeline::Output>> writers;
  for (int i = 0; i < threads; i++) {
    core::metrics::GetCounter(type + "_output_dedicated_client_per_index_enabled")->Store(dedicated ? 1 : 0);
    FW_ASSIGN_OR_RETURN(std::shared_ptr<pipeline::Output> writer, NewWriter(settings, dedicated, label));
    pipeline::Context ctx;
    ctx.OutputName = writer->Name();
    if (core::Error err = writer->Initialize(ctx); !err.ok()) {
      core::log::Debug().Printf("failed to create splunk output. {}", err);
      return core::Wrap(err, "failed to create Splunk output. {}", err);
    }
    writers.push_back(std::move(writer));
  }
  core::log::Debug().Printf("using {} output threads", writers.size());
  return writers;
}

}  // namespace

void Instance::AddStopWaiting(const std::string& name, std::shared_ptr<pipeline::PipelineOutputBuilder> builder) {
  AddCloser(kStopWaitingOrder, name + ":stop-waiting", [builder] {
    builder->StopWaiting();
    return core::Error();
  });
}

core::Error Instance::SetupOutput() {
  if (!Configuration.OutputSplunk) return core::Error("unknown output");
  core::metrics::GetCounter(Type + "_output_splunk_enabled")->Store(1);
  return SetupSplunkOutput();
}

core::Error Instance::SetupSplunkOutput() {
  if (!Configuration.OutputSplunk) {
    core::log::Debug().Printf("splunk output is nil");
    return core::Error("empty splunk configuration");
  }
  core::Result<std::shared_ptr<pipeline::PipelineOutputBuilder>> main =
      createSplunkOutputBuilder(*Configuration.OutputSplunk, "");
  if (!main.ok()) return main.error();
  std::shared_ptr<pipeline::PipelineOutputBuilder> splunk_builder = *main;
  std::shared_ptr<pipeline::PipelineOutputBuilder> devnull = pipeline::output::devnull::NewBuilder();
  std::shared_ptr<pipeline::PipelineOutputBuilder> default_builder =
      Configuration.General->DefaultOutput == "devnull" ? devnull : splunk_builder;
  OutputFactory = pipeline::output::NewFactory({{"", default_builder}});
  OutputFactory->Register("splunk", splunk_builder);
  OutputFactory->Register("devnull", devnull);
  // The stop reaches the writers before anything else closes: an unreachable collector must not hold the
  // pipelines (blocked on full queues) and so the whole shutdown.
  AddStopWaiting("output", splunk_builder);
  AddCloser(5000, "output", [splunk_builder] { return splunk_builder->Close(); });
  core::metrics::GetCounter(Type + "_output_splunk_configurations")
      ->Store(static_cast<int64_t>(Configuration.OutputSplunks.size()) + 1);

  for (const auto& entry : Configuration.OutputSplunks) {
    const std::string& name = entry.first;
    core::Result<std::shared_ptr<pipeline::PipelineOutputBuilder>> builder =
        createSplunkOutputBuilder(entry.second, fmt::format("output=\"{}\" ", name));
    if (!builder.ok()) {
      // Falling back to the default output would send a tenant's events to another index, or to devnull,
      // which acknowledges and loses them: a section that cannot be built stops start-up.
      core::log::Warn().Printf("failed to create splunk output {}. {}", name, builder.error());
      return core::Wrap(builder.error(), "failed to create splunk output {}. {}", name, builder.error());
    }
    OutputFactory->Register("splunk::" + name, *builder);
    std::shared_ptr<pipeline::PipelineOutputBuilder> b = *builder;
    AddStopWaiting("output::splunk::" + name, b);
    AddCloser(5000, "output::splunk::" + name, [b] { return b->Close(); });
  }
  return core::Error();
}

core::Result<std::shared_ptr<pipeline::PipelineOutputBuilder>> Instance::createSplunkOutputBuilder(
    const Configuration_OutputSplunk& section, const std::string& label) {
  const splunk::IncorrectIndexBehavior behavior = IndexBehavior(section, Type);
  const std::vector<std::string> urls = UrlList(section.Url, section.Urls, false);
  const std::vector<std::string> ack_urls = UrlList(section.AckUrl, section.AckUrls, true);
  FW_ASSIGN_OR_RETURN(const std::string selection, UrlSelection(section, Type));
  FW_ASSIGN_OR_RETURN(Endpoints endpoints, ParseEndpoints(urls, ack_urls));
  AnnounceEndpoints(endpoints, Type);

  const int threads = std::max(section.Threads.value_or(1), 1);
  FW_ASSIGN_OR_RETURN(std::shared_ptr<core::http::Client> client,
                      NewSectionClient(section, endpoints.bases, selection, threads, HTTPClient, clock_));
  FW_ASSIGN_OR_RETURN(const splunk::WriterSettings settings,
                      WriterSettingsOf(section, std::move(client), std::move(endpoints), behavior, clock_));
  FW_ASSIGN_OR_RETURN(std::vector<std::shared_ptr<pipeline::Output>> writers,
                      StartWriters(section, settings, threads, label, Type));
  return std::shared_ptr<pipeline::PipelineOutputBuilder>(
      pipeline::output::NewThreadsBuilder("splunk", writers));
}

}  // namespace fernwick::environment
