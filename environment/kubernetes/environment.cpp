/*
 * Turns the Kubernetes configuration into an API client, the node's identity and a pod watcher.
 * PreInitialize goes first: it builds KubeClient, which later set-ups use, and copies the node's
 * facts into the instance's fields and info tags. Initialize then runs the set-ups one after
 * another, and its last step passes the factories gathered in WatcherFactories to a single
 * watcher, so a factory registered after that is not picked up. An error from a step ends
 * start-up, whereas a bad quantity, a bad watch value or a failed CRI-O client is logged and left
 * out.
 */
#include "environment/kubernetes/environment.h"

#include <cstdlib>
#include <set>
#include <vector>

#include "core/log/log.h"
#include "core/strings.h"
#include "environment/containers/setup_step.h"
#include "pipeline/input/crio/client/http/client.h"
#include "pipeline/input/kube/client/http/client.h"
#include "pipeline/input/kube/client/quantity.h"
#include "pipeline/input/kube/watcher/provider.h"

namespace fernwick::environment::kubernetes {
namespace {

namespace kube = pipeline::input::kube;

// The order at which shutdown closes the pod watcher: after every pipeline and input.
constexpr int kWatcherOrder = 300;

// An unset variable reads as empty, so callers need only one check. The null test is needed
// because a std::string must not be built from a null pointer.
std::string Getenv(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? "" : value;
}

const configuration::Configuration_General& General(const configuration::Configuration& configuration) {
  static const configuration::Configuration_General kNone;
  return configuration.General ? *configuration.General : kNone;
}

// The node facts that also label the metrics reports.
bool IsInfoTagFact(const std::string& lower_key) {
  static const std::set<std::string, std::less<>> facts = {
      "osimage", "architecture", "kernelversion", "kubeletversion", "operatingsystem", "kubeproxyversion",
      "containerruntimeversion"};
  return facts.count(lower_key) > 0;
}

// Stores each quantity as a number under the stem and the lower-case resource name: stem
// "node_status_capacity_" and resource "cpu" give "node_status_capacity_cpu". A value that does
// not parse costs only its own field.
void AddQuantities(pipeline::EventFields& fields, const std::string& stem,
                   const std::map<std::string, std::string>& quantities) {
  for (const auto& [resource, text] : quantities) {
    core::Result<double> value = kube::client::ParseKubeValue(text);
    if (!value.ok()) {
      core::log::Warn().Printf("Failed to parse {}={} for node. {}", resource, text, value.error());
      continue;
    }
    fields.V.insert_or_assign(stem + core::AsciiLower(resource), *value);
  }
}

}  // namespace

core::Result<KubeClientPtr> CreateKubeClient(configuration::Configuration& configuration,
                                             const std::string& user_agent, const std::string& type,
                                             std::shared_ptr<core::http::Canceler> stop) {
  if (!configuration.GeneralKubernetes) return core::Error("empty kubernetes configuration");
  // A reference and not a copy, so the NodeName filled in below lands in the caller's
  // configuration. initKubeClient later takes it as the host, and setupWatcher passes it to the
  // provider.
  configuration::Configuration_GeneralKubernetes& k = *configuration.GeneralKubernetes;
  // The configuration file wins; the environment is asked only when the setting is empty.
  if (k.NodeName.empty()) k.NodeName = Getenv("KUBERNETES_NODENAME");
  if (k.NodeName.empty()) {
    return core::Error(
        "kubernetes nodeName must be set using configuration file or environment variable KUBERNETES_NODENAME");
  }
  const std::string host = Getenv("KUBERNETES_SERVICE_HOST");
  const std::string port = Getenv("KUBERNETES_SERVICE_PORT");
  // Both parts are needed to form the address, and a variable that is set but empty counts as
  // missing.
  if (host.empty() || port.empty()) {
    return core::Error("unable to load in-cluster configuration, KUBERNETES_SERVICE_HOST and "
                       "KUBERNETES_SERVICE_PORT must be defined");
  }
  std::vector<core::Regexp> filters;
  filters.reserve(k.IncludeAnnotations.size());
  // Only the expressions go to the client; the names they are configured under are dropped.
  for (const auto& [name, re] : k.IncludeAnnotations) filters.push_back(re);
  // A colon inside the host means an IPv6 literal, which needs brackets to keep it apart from the
  // port: "::1" and "443" give "[::1]:443", while "api" and "443" give "api:443".
  const std::string address = host.find(':') != std::string::npos ? "[" + host + "]:" + port : host + ":" + port;

  const configuration::Configuration_General& general = General(configuration);
  kube::client::KubernetesAPIConfiguration api;
  api.NodeName = k.NodeName;
  api.Product = type;
  api.Prefix = general.FieldsPrefix;
  api.ListLimit = 100;
  api.Timeout = k.Timeout;
  api.AnnotationsFilters = std::move(filters);
  api.AnnotationsSubdomain = general.AnnotationsSubdomain;
  return kube::client::http::NewKubernetesAPIClient("https://" + address, std::move(api), k.TokenPath, k.CertPath,
                                                    user_agent, k.MetadataTTL, std::move(stop));
}

void Environment::RegisterFactory(std::shared_ptr<pipeline::watcher::Factory> factory) {
  containers::AddByName(WatcherFactories, std::move(factory));
}

core::Error Environment::PreInitialize(Instance& instance) {
  // Comes before the steps that may register factories. Names left from an earlier run would
  // otherwise clash with the same names registered again.
  WatcherFactories.clear();
  FW_RETURN_IF_ERROR(initKubeClient(instance));
  FW_RETURN_IF_ERROR(initProcStats(instance));
  if (instance.Configuration.GeneralKubernetes) {
    instance.RuntimeFolder = instance.Configuration.GeneralKubernetes->VolumesRootDir;
  }
  return core::Error();
}

core::Error Environment::initKubeClient(Instance& instance) {
  // Stopping is handed on so that a request under way gives up when the instance shuts down.
  core::Result<KubeClientPtr> client =
      CreateKubeClient(instance.Configuration, instance.HTTPClient, instance.Type, instance.Stopping);
  if (!client.ok()) {
    core::log::Debug().Printf("{}", client.error());
    return core::Wrap(client.error(), "failed to create new kubernetes client. {}", client.error());
  }
  KubeClient = std::move(*client);
  // The section can be dereferenced here because CreateKubeClient fails without one, and it also
  // guarantees a non-empty NodeName. A host that is already set is kept.
  if (instance.Annotations.Host.empty()) instance.Annotations.Host = instance.Configuration.GeneralKubernetes->NodeName;

  // The first request to the API server: building the client makes none, so an unreachable server
  // or an unknown node name shows up here.
  core::Result<kube::client::NodeInfo> node = KubeClient->Nodes()->GetNode();
  if (!node.ok()) {
    core::log::Debug().Printf("{}", node.error());
    return core::Wrap(node.error(), "failed to get node info. Verify that nodename is set. {}", node.error());
  }
  const std::string& prefix = General(instance.Configuration).FieldsPrefix;
  std::vector<std::string> labels;
  labels.reserve(node->Metadata.Labels.size());
  // The labels become one list field of "key=value" texts: label "zone" with value "a" is stored
  // as "zone=a".
  for (const auto& [key, value] : node->Metadata.Labels) labels.push_back(key + "=" + value);
  instance.BaseFields.V.insert_or_assign(prefix + "node_name", node->Metadata.Name);
  instance.BaseFields.V.insert_or_assign(prefix + "node_id", node->Metadata.UID);
  instance.BaseFields.V.insert_or_assign(prefix + "node_labels", std::move(labels));

  // Starts from an empty set, so facts from an earlier run do not linger. BaseFields is only added
  // to, since it may already hold fields from elsewhere.
  instance.HostBaseFields = std::make_unique<pipeline::EventFields>();
  for (const auto& [key, value] : node->Status.NodeInfo) {
    const std::string lower = core::AsciiLower(key);
    // With the prefix "kubernetes_", the key "osImage" becomes "kubernetes_node_info_osimage".
    // Every fact becomes a field, but only those IsInfoTagFact accepts also become tags, and a
    // tag's name starts with the instance's type, not with the prefix.
    instance.HostBaseFields->V.insert_or_assign(prefix + "node_info_" + lower, value);
    if (IsInfoTagFact(lower)) instance.SetInfoTag(instance.Type + "_node_info_" + lower, value);
  }
  AddQuantities(*instance.HostBaseFields, "node_status_allocatable_", node->Status.Allocatable);
  AddQuantities(*instance.HostBaseFields, "node_status_capacity_", node->Status.Capacity);
  return core::Error();
}

core::Error Environment::Initialize(Instance& instance) {
  // Each step runs only if those before it succeeded. After a failure, pipelines that earlier
  // steps started keep running until the instance's shutdown calls their closers.
  FW_RETURN_IF_ERROR(setupStats(instance));
  FW_RETURN_IF_ERROR(setupNetStats(instance));
  FW_RETURN_IF_ERROR(setupNetSocketTable(instance));
  FW_RETURN_IF_ERROR(initKubernetesEvents(instance));
  FW_RETURN_IF_ERROR(setupKubernetesWatch(instance));
  FW_RETURN_IF_ERROR(instance.InitPrometheusCollection(KubeClient));
  FW_RETURN_IF_ERROR(initContainerLogs(instance));
  FW_RETURN_IF_ERROR(setupApplicationLogs(instance));
  FW_RETURN_IF_ERROR(setupPrometheusAuto(instance));
  // Has to stay last, because it copies the list of factories, and a set-up placed after it could
  // no longer add one.
  return setupWatcher(instance);
}

core::Error Environment::setupWatcher(Instance& instance) {
  // Not an error: without a factory nothing would receive the pods, so no watcher is started.
  if (WatcherFactories.empty()) {
    core::log::Debug().Printf("no watcher factories added");
    return core::Error();
  }
  std::vector<std::shared_ptr<pipeline::watcher::Factory>> factories;
  factories.reserve(WatcherFactories.size());
  // The map is sorted, so the watcher gets the factories in order of name, not of registration.
  for (const auto& [name, factory] : WatcherFactories) factories.push_back(factory);

  const configuration::Configuration_General& general = General(instance.Configuration);
  // Dereferenced without a check: PreInitialize fails when the section is missing, so it has to
  // have succeeded first.
  const configuration::Configuration_GeneralKubernetes& k = *instance.Configuration.GeneralKubernetes;
  std::vector<kube::watcher::AnnotationWatch> watches;
  for (const auto& [key, value] : k.Watch) {
    // Splits at the last slash, because an API version may contain one itself:
    // "apps/v1/Deployment" gives kind "Deployment" and version "apps/v1", and "v1/Pod" gives "Pod"
    // and "v1". Values such as "Pod" or "/Pod" have no version and are skipped with a warning.
    const size_t slash = value.rfind('/');
    if (slash == std::string::npos || slash == 0) {
      core::log::Warn().Printf("invalid watch value {}", value);
      continue;
    }
    watches.push_back({value.substr(slash + 1), value.substr(0, slash)});
  }

  std::shared_ptr<pipeline::watcher::Provider> provider;
  if (general.Addon) {
    // An addon gets no container runtime clients, no node name and no pod log folder; only the API
    // client feeds its provider.
    provider = kube::watcher::NewProvider(KubeClient, nullptr, nullptr, "", general.FieldsPrefix,
                                          std::move(watches), "", instance.clock());
  } else {
    // Stays null when the section is absent, its Url is empty or the client cannot be built. The
    // watcher is started in all three cases.
    std::shared_ptr<pipeline::input::crio::client::Client> crio;
    if (const auto& section = instance.Configuration.GeneralCRIO) {
      core::log::Debug().Printf("crio url = {}", section->Url);
      if (!section->Url.empty()) {
        core::Result<std::shared_ptr<pipeline::input::crio::client::Client>> built =
            pipeline::input::crio::client::http::NewClient(section->Url, section->Timeout, instance.Stopping);
        if (!built.ok()) {
          core::log::Warn().Printf("failed to create CRIO client. {}", built.error());
        } else {
          crio = std::move(*built);
        }
      }
    } else {
      core::log::Debug().Printf("CRI-O is not configured");
    }
    // The kubelet's pod log folders tell the mirror pods of this node's static pods (known by their config
    // hash) from pods that copy their annotations.
    const auto& files = instance.Configuration.InputContainerFiles;
    provider = kube::watcher::NewProvider(KubeClient, instance.DockerClient, std::move(crio), k.NodeName,
                                          general.FieldsPrefix, std::move(watches),
                                          files ? files->CriOPath : "", instance.clock());
  }

  // The watcher goes to KeepWatcher together with its shutdown order of 300, above the 100 used
  // for the cluster-wide inputs. The texts are the prefix for a construction error and the
  // closer's name.
  return containers::KeepWatcher(instance,
                                 pipeline::watcher::New(instance.Type + "_watcher", std::move(provider), std::nullopt,
                                                        std::move(factories), instance.clock()),
                                 "failed to construct kubernetes watcher. ", kWatcherOrder, instance.Type + "watcher");
}

}  // namespace fernwick::environment::kubernetes
