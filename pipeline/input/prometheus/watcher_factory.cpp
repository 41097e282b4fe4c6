/*
 * Turns the Prometheus entries of a watched pod into running scrape pipelines and hands them back
 * as one handler. Create sorts out objects that are no pod, pods without entries and pods of the
 * other network mode, then prepares the fields and annotations that the pod's entries start from.
 * setup takes copies of these for one entry, checks the entry's settings, and builds URL, HTTP
 * client, input and pipeline in that order. An entry that fails on the way is logged and becomes a
 * null place in the list, so the pod's other entries go on. The factory's defaults stay unchanged
 * from pod to pod.
 */
#include "pipeline/input/prometheus/watcher_factory.h"

#include <algorithm>
#include <vector>

#include "core/duration.h"
#include "core/fields/fields.h"
#include "core/http/client.h"
#include "core/http/url.h"
#include "core/log/log.h"
#include "core/strings.h"
#include "pipeline/definition.h"
#include "pipeline/input/kube/client/pod_info.h"
#include "pipeline/input/prometheus/input.h"
#include "pipeline/watcher/entry_limit.h"
#include "pipeline/watcher/live_handlers.h"

namespace fernwick::pipeline::input::prometheus {
namespace {

using kube::client::PodInfo;
using pipeline::watcher::Handler;

// The highest TCP port: setup accepts 1 to 65535, both included.
constexpr int64_t kMaxPort = 65535;

// The entry as the trace line shows it: every setting, the password only masked.
std::string EntryText(const DefinitionPrometheus& entry) {
  // MaskSecrets changes what it is given, so it works on a copy; setup still needs the real
  // password from the entry.
  DefinitionPrometheus e = entry;
  core::fields::MaskSecrets(e);
  // Unset settings show as <nil>, which keeps them apart from an empty string or an explicit
  // false.
  const auto text = [](const std::optional<std::string>& v) { return v ? *v : std::string("<nil>"); };
  const auto flag = [](const std::optional<bool>& v) { return v ? (*v ? "true" : "false") : "<nil>"; };
  return fmt::format(
      "{{Index:{} Source:{} Type:{} Host:{} Path:{} Port:{} Interval:{} IncludeHelp:{} Insecure:{} Scheme:{} "
      "Username:{} Password:{}}}",
      text(e.Index), text(e.Source), text(e.Type), text(e.Host), text(e.Path),
      e.Port ? std::to_string(*e.Port) : "<nil>", e.Interval ? core::FormatDuration(*e.Interval) : "<nil>",
      flag(e.IncludeHelp), flag(e.Insecure), text(e.Scheme), text(e.Username), text(e.Password));
}

// The host of a URL that reaches `ip` on `port`: IPv6 addresses go inside brackets.
std::string HostPort(const std::string& ip, int64_t port) {
  if (ip.find(':') != std::string::npos) return fmt::format("[{}]:{}", ip, port);
  return fmt::format("{}:{}", ip, port);
}

class factory final : public pipeline::watcher::Factory {
 public:
  // Members are initialised in the order of their declaration, so kClient_ is set before
  // kClientNodes_ is taken from it. With a null kubeClient both stay null: pods are still scraped,
  // but addNodeFields logs a failure and adds nothing.
  factory(PipelineBuilder builder, std::string product, std::shared_ptr<kube::client::Client> kubeClient,
          core::Duration timeout, EventAnnotations annotations, core::Duration interval, bool includeHelp,
          const EventFields& fields, bool hostNetwork, core::Clock& clock)
      : pipelineBuilder_(std::move(builder)),
        product_(std::move(product)),
        kClient_(kubeClient ? kubeClient->WithCache() : nullptr),
        kClientNodes_(kClient_ ? kClient_->Nodes() : nullptr),
        timeout_(timeout),
        defaultFields_(fields.Clone()),
        defaultAnnotations_(std::move(annotations)),
        defaultInterval_(interval),
        defaultIncludeHelp_(includeHelp),
        hostNetwork_(hostNetwork),
        clock_(clock),
        live_("kube_prometheus_auto_handlers_rate") {}

  // Closes the client that WithCache gave, not the one the caller passed in. A destructor can't
  // return the error, so it is just logged.
  ~factory() override {
    if (kClient_) {
      if (core::Error err = kClient_->Close(); !err.ok()) {
        core::log::Debug().Printf("failed to close the node cache. {}", err);
      }
    }
  }

  std::string_view Name() const override { return "prometheus_auto"; }

  // Has three outcomes: an error for an object that is no PodInfo, a null handler in a successful
  // result for a pod that is not this factory's concern, and otherwise a handler.
  core::Result<std::unique_ptr<Handler>> Create(const pipeline::watcher::ObjectPtr& object) override {
    const auto* pod = dynamic_cast<const PodInfo*>(object.get());
    if (pod == nullptr) return core::Error("invalid type for prometheus auto factory");
    const std::map<std::string, DefinitionPrometheus>& entries = pod->GetConfiguration().at("").Prometheus;
    if (entries.empty()) {
      core::log::Debug().Printf("no prometheus configurations for pod {}", pod->ID);
      return std::unique_ptr<Handler>();
    }
    // The flags must be equal, so a host-network factory skips ordinary pods and the other way
    // round; two factories of opposite modes don't both serve the same pod.
    if (pod->HostNetwork != hostNetwork_) {
      core::log::Debug().Printf(
          "this workload does not match network. pod host network = {}, collector host network = {}. {}",
          pod->HostNetwork, hostNetwork_, pod->ID);
      return std::unique_ptr<Handler>();
    }

    EventFields fields = defaultFields_.Clone();
    EventAnnotations annotations = defaultAnnotations_;
    annotations.Host = pod->NodeName;
    annotations.Source = fmt::format("/{}/{}", product_, pod->ID);
    // The node is looked up once per pod, before the loop, and its fields reach each entry through
    // the clones made there.
    addNodeFields(*pod, fields);

    core::log::Debug().Printf("found {} prometheus configurations for {}", entries.size(), pod->ID);
    // Entries that yield nothing stay in the list as empty places: they count among the live entries while
    // the handler lives, and closing skips them.
    std::vector<std::shared_ptr<StreamCloser>> pipelines;
    pipelines.reserve(std::min(entries.size(), pipeline::watcher::kMaxEntriesPerObject));
    for (const auto& [name, entry] : entries) {
      // Null places count towards the bound too, so refused entries use it up. The map is sorted
      // by name, which makes the cut predictable: with a bound of 32, entries e00 to e39 are set
      // up as far as e31 and the warning names e32.
      if (pipelines.size() == pipeline::watcher::kMaxEntriesPerObject) {
        pipeline::watcher::WarnEntriesLeftOut("pod " + pod->Path, "prometheus entries", entries.size(), name);
        break;
      }
      // EntryText would be evaluated before Printf could drop the line, so the check saves the
      // copying and formatting when trace is off.
      if (core::log::TraceEnabled())
        core::log::Trace().Printf("looking at {} for {}", EntryText(entry), pod->ID);
      pipelines.push_back(setup(*pod, fields.Clone(), annotations, entry));
    }
    // The list has at least one place here, but its places may all be null. A handler is returned
    // even then, so a non-null handler is no sign that something is being scraped.
    return live_.Start(fmt::format("kube_prometheus_auto({})", pod->ID), std::move(pipelines));
  }

 private:
  // Best effort: the fields are written after the lookup has succeeded, so a pod gets the three
  // node fields or none of them, and a failure doesn't stop its scraping.
  void addNodeFields(const PodInfo& pod, EventFields& fields) {
    core::Result<kube::client::NodeInfo> node =
        kClientNodes_ ? kClientNodes_->GetNodeByName(pod.NodeName) : core::Error("no kubernetes client");
    if (!node.ok()) {
      // Canceled: the daemon stops, and its requests to the API server gave way.
      const core::log::L& level =
          node.error().Is(core::ErrorKind::kCanceled) ? core::log::Debug() : core::log::Warn();
      level.Printf("failed to retrieve node {} for pod {}. {}", pod.NodeName, pod.ID, node.error());
      return;
    }
    // Labels become one list of texts such as zone=a rather than a field per label.
    std::vector<std::string> labels;
    labels.reserve(node->Metadata.Labels.size());
    for (const auto& [key, value] : node->Metadata.Labels) labels.push_back(key + "=" + value);
    fields.V.insert_or_assign(product_ + "_node_name", node->Metadata.Name);
    fields.V.insert_or_assign(product_ + "_node_id", node->Metadata.UID);
    fields.V.insert_or_assign(product_ + "_node_labels", std::move(labels));
  }

  // One entry's scrape pipeline, or nothing (with the reason logged).
  std::shared_ptr<StreamCloser> setup(const PodInfo& pod, EventFields fields, EventAnnotations annotations,
                                      const DefinitionPrometheus& entry) {
    core::log::Debug().Printf("need watcher {}", pod.ID);
    // The checks on the entry's settings and the pod's address come before anything is built, so a
    // refused entry leaves no client or pipeline behind.
    if (!entry.Port) {
      core::log::Warn().Printf("port is not set for prometheus configuration, pod {}", pod.ID);
      return nullptr;
    }
    if (*entry.Port <= 0 || *entry.Port > kMaxPort) {
      core::log::Warn().Printf("port {} is not valid for prometheus configuration, pod {}", *entry.Port,
                               pod.ID);
      return nullptr;
    }
    // The check below covers the factory's default as well: a negative default refuses the entries
    // that set no interval of their own.
    const core::Duration interval = entry.Interval.value_or(defaultInterval_);
    if (interval < core::Duration::zero()) {
      // The pipeline would scrape again at once, over and over.
      core::log::Warn().Printf("interval {} is not valid for prometheus configuration, pod {}",
                               core::FormatDuration(interval), pod.ID);
      return nullptr;
    }
    // Lower-casing comes before the comparison, so HTTPS in an annotation is accepted and goes
    // into the URL as https; an unset scheme means http.
    const std::string scheme = core::AsciiLower(entry.Scheme.value_or("http"));
    if (scheme != "http" && scheme != "https") {
      core::log::Warn().Printf("scheme {} is not supported for prometheus configuration, pod {}", scheme,
                               pod.ID);
      return nullptr;
    }
    if (pod.IP.empty()) {
      // Not scheduled or not started yet: a URL without a host reaches no pod.
      core::log::Warn().Printf("pod {} has no IP address for prometheus configuration", pod.ID);
      return nullptr;
    }
    const bool includeHelp = entry.IncludeHelp.value_or(defaultIncludeHelp_);

    // The last layer wins: defaults, then node fields, then the pod's own. A default cluster of c1
    // becomes from-pod when the pod sets that. Metadata.Fields must not be null.
    fields.Merge(*pod.Metadata.Fields);
    // annotations is this call's own copy, so an override stays with its entry.
    if (entry.Index) annotations.Index = *entry.Index;
    if (entry.Source) annotations.Source = *entry.Source;
    if (entry.Type) annotations.Type = *entry.Type;
    if (entry.Host) annotations.Host = *entry.Host;

    core::http::URL url;
    url.Scheme = scheme;
    url.Host = HostPort(pod.IP, *entry.Port);
    url.Path = entry.Path.value_or("");
    core::log::Debug().Printf("Setting up collection for {}", url.StringWithoutUser());

    core::http::ClientConfiguration conf;
    conf.Insecure = entry.Insecure.value_or(false);
    conf.DefaultTimeout = timeout_;
    conf.Url = url;
    // The pod chooses where its endpoint sends the scraper: only its own address and port may answer for
    // it, or anything its network reaches would be shipped as the pod's metrics.
    conf.SameHostRedirectsOnly = true;
    // The credentials go in the header rather than in the URL, so that no URL the input keeps, logs or
    // reports carries the password; the client drops the header on a redirect to another host.
    const std::string username = entry.Username.value_or("");
    const std::string password = entry.Password.value_or("");
    // One of the two is enough: a username alone is sent as name and colon. With both empty no
    // header is set, rather than one with blank credentials.
    if (!username.empty() || !password.empty()) {
      conf.Headers.Set("Authorization", core::http::BasicAuthorization(username + ":" + password));
    }
    core::Result<std::shared_ptr<core::http::Client>> client = core::http::NewClient(conf, clock_);
    if (!client.ok()) {
      core::log::Warn().Printf("failed to construct http client for pod {}. {}", pod.ID, client.error());
      return nullptr;
    }

    // conf holds its own copy of the URL, so it can be moved here. The last argument is how the
    // input names the pod in its messages.
    std::shared_ptr<Input> input =
        NewPrometheusInput(std::move(*client), std::move(url), std::move(annotations), interval, fields,
                           includeHelp, ParserLimits{}, clock_, "pod " + pod.Path);
    // The builder is a const member shared by the entries; each call supplies its own input.
    core::Result<std::unique_ptr<Pipeline>> pipeline = pipelineBuilder_.SetInput(std::move(input)).Build();
    if (!pipeline.ok()) {
      core::log::Warn().Printf("failed to construct pipeline for pod {}.. {}", pod.ID, pipeline.error());
      return nullptr;
    }
    return std::shared_ptr<StreamCloser>(std::move(*pipeline));
  }

  const PipelineBuilder pipelineBuilder_;
  const std::string product_;
  const std::shared_ptr<kube::client::ListWatchClient> kClient_;  // the cache the node lookups go through
  // Taken from kClient_, so it has to be declared after it; null when there is no client.
  const std::shared_ptr<kube::client::ListNode> kClientNodes_;
  const core::Duration timeout_;
  const EventFields defaultFields_;
  const EventAnnotations defaultAnnotations_;
  const core::Duration defaultInterval_;
  const bool defaultIncludeHelp_;
  const bool hostNetwork_;
  // Held by reference and passed on to clients and inputs, so the clock must outlive the factory
  // and its handlers.
  core::Clock& clock_;
  pipeline::watcher::LiveHandlers live_;
};

}  // namespace

// The result is the interface type, since the class itself can't be named outside this source
// file.
std::shared_ptr<watcher::Factory> NewFactory(PipelineBuilder builder, std::string product,
                                             std::shared_ptr<kube::client::Client> kubeClient,
                                             core::Duration timeout, EventAnnotations annotations,
                                             core::Duration interval, bool includeHelp,
                                             const EventFields& fields, bool hostNetwork,
                                             core::Clock& clock) {
  return std::make_shared<factory>(std::move(builder), std::move(product), std::move(kubeClient), timeout,
                                   std::move(annotations), interval, includeHelp, fields, hostNetwork, clock);
}

}  // namespace fernwick::pipeline::input::prometheus
