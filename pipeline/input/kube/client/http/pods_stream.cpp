#include "pipeline/input/kube/client/http/pods_stream.h"

#include <fmt/format.h>

#include <set>
#include <tuple>
#include <utility>

#include "core/http/client.h"
#include "core/http/url.h"
#include "core/log/log.h"
#include "core/metrics/metrics.h"
#include "core/strings.h"
#include "pipeline/input/kube/client/http/annotations.h"
#include "pipeline/input/kube/client/http/configurations.h"
#include "pipeline/input/kube/client/http/pod_record.h"
#include "pipeline/input/kube/client/namespace_refusals.h"
#include "pipeline/input/kube/client/quantity.h"
#include "pipeline/input/kube/client/watch_stream.h"

namespace fernwick::pipeline::input::kube::client::http {
namespace {

using namespace std::chrono_literals;

// An owner that cannot be read for lack of access is warned about at most this often.
constexpr core::Duration kOwnerWarningInterval = 600s;

// The owners already met while one pod's chain is walked.
struct OwnerWalk {
  std::string pod;                  // name/namespace, for the warnings
  std::string uid;                  // the pod's
  std::set<std::string> visited;    // every owner resolved so far
  std::set<std::string> on_path;    // the owners between the pod and the current one (and the pod)
  int depth = 0;
  LabelBudget labels;               // what the pod's and its owners' labels and annotations may add
  std::vector<OwnerName> reached;   // every owner looked up
};

// What the walk of a pod's owners warns of, once per pod: every replay converts every pod again, and a
// lasting condition would be told at each.
enum class WalkWarning { kDataObject, kLoop, kTooDeep };

// Secrets and config maps of the core API: their metadata holds data (the last applied configuration
// annotation copies a Secret's values), and none is a workload's owner in earnest.
bool IsDataObject(const OwnerReference& ref) {
  if (ref.APIVersion.find('/') != std::string::npos) return false;  // a group's kind, not the core API's
  const std::string kind = core::AsciiLower(ref.Kind);
  return kind == "secret" || kind == "configmap";
}

std::string OwnerKey(const OwnerReference& ref) {
  return ref.UID.empty() ? ref.APIVersion + "/" + ref.Kind + "/" + ref.Name : ref.UID;
}

const ContainerSpecRecord* getContainerSpec(const std::vector<ContainerSpecRecord>& specs, size_t index,
                                            const std::string& name) {
  if (index < specs.size() && specs[index].Name == name) return &specs[index];
  for (const ContainerSpecRecord& spec : specs) {
    if (spec.Name == name) return &spec;
  }
  return nullptr;
}

void ReadFigures(const StringMap& quantities, ResourceFigures* out) {
  for (const auto& [key, value] : quantities) {
    core::Result<double> parsed = ParseKubeValue(value);
    if (!parsed.ok()) {
      core::log::Warn().Printf("Failed to parse {}={} for container. {}", key, value, parsed.error());
      continue;
    }
    std::string lower = core::AsciiLower(key);
    if (lower == "cpu") out->CPU = *parsed;
    if (lower == "memory") out->Memory = *parsed;
  }
}

class podsStream final : public PodsStream {
 public:
  podsStream(std::shared_ptr<Client> kClient, std::shared_ptr<docker::client::Client> dClient,
             std::shared_ptr<crio::client::Client> cClient, std::string prefix, core::Clock& clock,
             std::shared_ptr<PodReadings> readings)
      : prefix_(std::move(prefix)),
        canceler_(std::make_shared<core::http::Canceler>()),
        kClient_(std::move(kClient)),
        kClientCancelable_(kClient_->WithCanceler(canceler_)),
        kClientCached_(kClient_->WithCache()->WithCanceler(canceler_)),
        dClient_(std::move(dClient)),
        cClient_(std::move(cClient)),
        clock_(clock),
        namespaceRefusals_(kClient_->MetadataTTL(), "Failed to load namespace", clock),
        readings_(readings ? std::move(readings) : std::make_shared<PodReadings>(clock)) {}

  void Open(Query query) {
    stream_ = NewStream<podEvent>(
        kClient_, "", "pod", "v1", std::move(query),
        [this](std::string_view record) { return convert(record); }, clock_);
  }

  core::Error Close() override {
    canceler_->Cancel();  // a listing or an owner lookup under way returns at once
    FW_RETURN_IF_ERROR(stream_->Close());
    return kClientCached_->Close();
  }

  core::Result<podEvent> Next() override {
    if (!configurations_) configurations_ = readings_->configurations.ForStream(*kClientCancelable_);
    return stream_->Next();
  }

  bool ReplayedWhole() const override { return stream_->ReplayedWhole(); }
  const std::set<ObjectName>& SkippedInReplay() const override { return stream_->SkippedInReplay(); }

 private:
  core::Result<podEvent> convert(std::string_view text) {
    FW_ASSIGN_OR_RETURN(PodWatchRecord record, DecodePodWatchRecord(text));
    const KubernetesAPIConfiguration conf = kClient_->GetConfiguration();
    std::vector<OwnerName> owners;
    std::shared_ptr<PodInfo> pod = podMetadataToPodInfo(record.Object, conf, owners);
    return podEvent{std::move(record.Type), std::move(pod), std::move(record.Object.Metadata),
                    std::move(record.Object.NodeName), std::move(owners)};
  }

  std::shared_ptr<PodInfo> podMetadataToPodInfo(const PodRecord& record, const KubernetesAPIConfiguration& conf,
                                                std::vector<OwnerName>& owners) {
    const RecordMetadata& meta = record.Metadata;
    auto pod = std::make_shared<PodInfo>();
    EventFields& fields = *pod->Metadata.Fields;
    fields.V.reserve(8);
    fields.V.insert_or_assign(prefix_ + "namespace", meta.Namespace);
    fields.V.insert_or_assign(prefix_ + "pod_name", meta.Name);
    fields.V.insert_or_assign(prefix_ + "pod_ip", record.PodIP);
    fields.V.insert_or_assign(prefix_ + "pod_id", meta.UID);
    fields.V.insert_or_assign(prefix_ + "node_name", record.NodeName);
    fields.V.insert_or_assign(prefix_ + "host_ip", record.HostIP);
    pod->ID = meta.UID;
    pod->IP = record.PodIP;
    pod->Name = meta.Name;
    pod->ResourceVersion = meta.ResourceVersion;
    pod->Path = meta.Name + "/" + meta.Namespace;
    pod->Phase = record.Phase;
    pod->HostNetwork = record.HostNetwork;
    pod->NodeName = record.NodeName;
    pod->Namespace = meta.Namespace;
    pod->Metadata.Annotations = FilterAnnotations(meta.Annotations, conf.AnnotationsSubdomain);
    pod->AnnotationsSubdomain = conf.AnnotationsSubdomain;
    OwnerWalk walk;
    walk.pod = pod->Path;
    walk.uid = meta.UID;
    addLabels(prefix_ + "pod_labels", meta.Labels, fields, walk.labels);
    addAnnotations(prefix_ + "pod_annotations", meta.Annotations, fields, conf.AnnotationsFilters, walk.labels);

    walk.on_path.insert(meta.UID);
    traverseOwner(pod->Metadata, meta.OwnerReferences, meta.Namespace, conf, walk);
    walk.labels.WarnIfCut("pod " + pod->Path);
    owners = std::move(walk.reached);

    for (const VolumeRecord& v : record.Volumes) {
      VolumeInfo volume;
      volume.Name = v.Name;
      if (v.HasEmptyDir) {
        volume.Type = "emptyDir";
      } else if (v.HasHostPath) {
        if (!v.HostPathType.empty() && v.HostPathType != "Directory" && v.HostPathType != "DirectoryOrCreate") {
          continue;
        }
        volume.Type = "hostPath";
        volume.HostPath = v.HostPathPath;
      } else if (v.HasClaim) {
        volume.Type = "persistentVolumeClaim";
        volume.PVCNamespace = meta.Namespace;
        volume.PVCClaimName = v.ClaimName;
      } else {
        continue;
      }
      pod->Volumes.insert_or_assign(v.Name, std::move(volume));
    }

    if (std::shared_ptr<const NamespaceInfo> ns = getNamespace(meta.Namespace)) {
      overrideObjectMetadata(pod->Metadata, *ns->Metadata);
      pod->NamespaceFields = ns->Metadata->Fields;
    }

    addContainers(*pod, record.InitContainerStatuses, record.InitContainers);
    addContainers(*pod, record.ContainerStatuses, record.Containers);

    applyConfigurations(*configurations_, *pod);
    return pod;
  }

  // The namespace through the cache of answers. When it cannot be read, its last reading: a lookup that
  // fails tells nothing new of the namespace, and its pods keep what they were set up with (nullptr when it
  // never read). A failure is kept as an answer is, so that the pods of a namespace the server will not
  // show do not each ask for it.
  std::shared_ptr<const NamespaceInfo> getNamespace(const std::string& name) {
    NamespaceReadings& readings = readings_->namespaces;
    if (namespaceRefusals_.Kept(name)) return readings.Last(name);
    core::Result<std::shared_ptr<const NamespaceInfo>> ns = kClientCached_->Namespaces()->GetNamespace(name);
    if (!ns.ok()) {
      namespaceRefusals_.Failed(name, ns.error());
      return readings.Last(name);
    }
    namespaceRefusals_.Answered(name);
    readings.Read(name, *ns);
    return std::move(*ns);
  }

  void addContainers(PodInfo& pod, const std::vector<ContainerStatusRecord>& statuses,
                     const std::vector<ContainerSpecRecord>& specs) {
    for (size_t i = 0; i < statuses.size(); i++) {
      const ContainerStatusRecord& status = statuses[i];
      if (status.ContainerID.empty()) continue;
      const ContainerSpecRecord* spec = getContainerSpec(specs, i, status.Name);
      core::Result<ContainerInfo> container = getContainer(status, spec, pod);
      if (!container.ok()) continue;
      const std::string id = container->ID;
      pod.Containers.insert_or_assign(id, std::move(*container));
      if (spec == nullptr) continue;
      for (const std::string& mount : spec->VolumeMounts) {
        auto volume = pod.Volumes.find(mount);
        if (volume != pod.Volumes.end()) volume->second.Containers.push_back(id);
      }
    }
  }

  core::Result<ContainerInfo> getContainer(const ContainerStatusRecord& status, const ContainerSpecRecord* spec,
                                           const PodInfo& pod) {
    core::Result<core::http::URL> url = core::http::URL::Parse(status.ContainerID);
    if (!url.ok() || url->Scheme.empty() || url->Host.empty()) {
      core::log::Warn().Printf("failed to parse url {}", status.ContainerID);
      return core::Error("container id is not runtime://id");
    }
    ContainerInfo container;
    container.Runtime = url->Scheme;
    container.ID = url->Host;
    EventFields fields = pod.Metadata.Fields->CloneWith(4);
    fields.V.insert_or_assign(prefix_ + "container_imageid", status.ImageID);
    fields.V.insert_or_assign(prefix_ + "container_image", status.Image);
    fields.V.insert_or_assign(prefix_ + "container_name", status.Name);
    fields.V.insert_or_assign(prefix_ + "container_id", container.ID);
    container.StatFields = std::make_shared<const EventFields>(fields.Clone());
    container.Fields = std::make_shared<const EventFields>(std::move(fields));
    container.Path = container.ID + "/" + status.Name + "/" + status.Image + "/" + pod.Name + "/" + pod.Namespace;
    container.Name = status.Name;
    container.RestartCount = status.RestartCount;
    if (spec != nullptr) {
      ReadFigures(spec->Limits, &container.Limits);
      ReadFigures(spec->Requests, &container.Requests);
    }
    container.State = status.Running ? "Running" : status.Terminated ? "Terminated" : status.Waiting ? "Waiting" : "";
    if (container.Runtime == "cri-o") {
      if (cClient_) {
        core::Result<crio::client::ContainerInfo> info = cClient_->GetContainer(container.ID);
        if (!info.ok()) {
          core::log::Debug().Printf("failed to get container {} from crio client. {}", container.ID, info.error());
        } else {
          container.Pid = static_cast<int32_t>(info->Pid);
        }
      }
    } else if (container.Runtime == "docker") {
      if (dClient_) {
        core::Result<docker::client::ContainerPtr> info = dClient_->GetContainer(container.ID);
        if (!info.ok()) {
          core::log::Debug().Printf("failed to get container {} from docker client. {}", container.ID, info.error());
        } else {
          container.Pid = (*info)->Pid;
        }
      }
    } else {
      core::log::Debug().Printf("unknown runtime {}", container.Runtime);
    }
    return container;
  }

  // Merges every owner of `refs` (each completed by its own owners first) into `target`. A reference back
  // into the chain, or a chain deeper than kMaxOwnerDepth, ends the walk there with a warning: owner
  // references are written by controllers and users, and nothing in the API forbids a loop.
  void traverseOwner(ObjectMetadata& target, const std::vector<OwnerReference>& refs, const std::string& namespace_,
                     const KubernetesAPIConfiguration& conf, OwnerWalk& walk) {
    for (const OwnerReference& ref : refs) {
      if (IsDataObject(ref)) {
        if (firstWarning(walk, WalkWarning::kDataObject)) {
          core::log::Warn().Printf("pod {} names {} {} as its owner; not following it", walk.pod, ref.Kind,
                                   ref.Name);
        }
        continue;
      }
      const std::string key = OwnerKey(ref);
      if (walk.on_path.count(key)) {
        if (firstWarning(walk, WalkWarning::kLoop)) {
          core::log::Warn().Printf("owner references of pod {} loop back to {} ({}) - {}; not following it",
                                   walk.pod, ref.Kind, ref.APIVersion, ref.Name);
        }
        continue;
      }
      if (walk.visited.count(key)) continue;  // reached before by another branch: already merged
      if (walk.depth >= kMaxOwnerDepth) {
        if (firstWarning(walk, WalkWarning::kTooDeep)) {
          core::log::Warn().Printf("owner chain of pod {} is deeper than {}; not following {} ({}) - {}", walk.pod,
                                   kMaxOwnerDepth, ref.Kind, ref.APIVersion, ref.Name);
        }
        continue;
      }
      walk.visited.insert(key);
      walk.on_path.insert(key);
      walk.depth++;
      ObjectMetadata owner = resolveOwner(ref, namespace_, conf, walk);
      walk.depth--;
      walk.on_path.erase(key);
      overrideObjectMetadata(target, owner);
    }
  }

  bool firstWarning(const OwnerWalk& walk, WalkWarning what) { return walkWarned_.emplace(walk.uid, what).second; }

  // The owner as a lookup answers it; when the lookup fails, as it last read, since a failure says nothing
  // new of it and the pods keep what they were set up with. A 404 is an answer: the owner is gone, and gives
  // its name only, as does one that never read.
  ObjectMetadata resolveOwner(const OwnerReference& ref, const std::string& namespace_,
                              const KubernetesAPIConfiguration& conf, OwnerWalk& walk) {
    const std::string word = core::AsciiLower(ref.Kind);
    RecordMetadata meta;
    const OwnerName name{namespace_, ref.Kind, ref.APIVersion, ref.Name};
    walk.reached.push_back(name);
    core::Error err = kClientCached_->GetListItem(namespace_, ref.Kind, ref.APIVersion, ref.Name,
                                                  [&](std::string_view body) -> core::Error {
                                                    FW_ASSIGN_OR_RETURN(meta, DecodeObjectMetadata(body));
                                                    return core::Error();
                                                  });
    const auto warning_key = std::make_tuple(ref.Kind, ref.APIVersion, ref.Name);
    if (!err.ok()) {
      const bool gone = core::http::IsResponseError(err) && err.http_status() == 404;
      if (!core::http::IsResponseError(err) || gone) {
        core::log::Info().Printf("failed to load object {} ({}) - {}. {}", ref.Kind, ref.APIVersion, ref.Name, err);
      } else {
        core::metrics::GetCounter(
            fmt::format("kube_http_client_resolve_error_{}_{}_counter", ref.APIVersion, ref.Kind))
            ->Increment();
        const core::Time now = clock_.Now();
        auto last = apiAccessWarningsSkip_.find(warning_key);
        if (last == apiAccessWarningsSkip_.end() || now - last->second > kOwnerWarningInterval) {
          core::log::Warn().Printf("failed to load object {} ({}) - {}. {}", ref.Kind, ref.APIVersion, ref.Name, err);
          apiAccessWarningsSkip_[warning_key] = now;
        }
      }
      std::shared_ptr<const RecordMetadata> last;
      if (gone) {
        readings_->owners.Forget(name);
      } else {
        last = readings_->owners.Last(name);
      }
      if (last == nullptr) {
        ObjectMetadata owner;
        owner.Fields->V.insert_or_assign(prefix_ + word + "_name", ref.Name);
        return owner;
      }
      // Held until the walk is over: it may look this owner up again deeper down (a stale reference to
      // itself), and that answer replaces the reading, or a 404 drops it.
      return ownerFrom(*last, word, namespace_, conf, walk);
    }
    apiAccessWarningsSkip_.erase(warning_key);
    readings_->owners.Read(name, meta, conf);
    return ownerFrom(meta, word, namespace_, conf, walk);
  }

  // The owner that `meta` tells of, completed by its own owners.
  ObjectMetadata ownerFrom(const RecordMetadata& meta, const std::string& word, const std::string& namespace_,
                           const KubernetesAPIConfiguration& conf, OwnerWalk& walk) {
    ObjectMetadata owner;
    owner.Fields->V.insert_or_assign(prefix_ + word + "_name", meta.Name);
    owner.Fields->V.insert_or_assign(prefix_ + word + "_id", meta.UID);
    owner.Annotations = FilterAnnotations(meta.Annotations, conf.AnnotationsSubdomain);
    addLabels(prefix_ + word + "_labels", meta.Labels, *owner.Fields, walk.labels);
    addAnnotations(prefix_ + word + "_annotations", meta.Annotations, *owner.Fields, conf.AnnotationsFilters,
                   walk.labels);
    traverseOwner(owner, meta.OwnerReferences, namespace_, conf, walk);
    return owner;
  }

  const std::string prefix_;
  std::unique_ptr<WatchStream<podEvent>> stream_;
  const std::shared_ptr<core::http::Canceler> canceler_;  // carried by the requests made outside the watch
  const std::shared_ptr<Client> kClient_;
  const std::shared_ptr<ListWatchClient> kClientCancelable_;
  const std::shared_ptr<ListWatchClient> kClientCached_;
  const std::shared_ptr<docker::client::Client> dClient_;
  const std::shared_ptr<crio::client::Client> cClient_;
  core::Clock& clock_;
  // Only the task that calls Next touches these.
  std::map<std::tuple<std::string, std::string, std::string>, core::Time> apiAccessWarningsSkip_;
  std::shared_ptr<const Configurations> configurations_;  // null until the first Next lists them
  std::set<std::pair<std::string, WalkWarning>> walkWarned_;  // by pod uid
  NamespaceRefusals namespaceRefusals_;
  const std::shared_ptr<PodReadings> readings_;
};

}  // namespace

std::unique_ptr<PodsStream> NewPodsStream(std::shared_ptr<Client> kClient,
                                          std::shared_ptr<docker::client::Client> dClient,
                                          std::shared_ptr<crio::client::Client> cClient,
                                          const std::string& node_name, const std::string& pod_name,
                                          const std::string& namespace_, std::string prefix,
                                          core::Clock& clock, std::shared_ptr<PodReadings> readings) {
  Query query;
  // One selector of terms joined by commas: the API server reads only the first of repeated parameters.
  std::string selector;
  auto add = [&selector](const std::string& term) { selector += (selector.empty() ? "" : ",") + term; };
  if (!node_name.empty()) add("spec.nodeName=" + node_name);
  if (!pod_name.empty()) add("metadata.name=" + pod_name);
  if (!namespace_.empty()) add("metadata.namespace=" + namespace_);
  if (!selector.empty()) query["fieldSelector"] = {selector};
  auto stream = std::make_unique<podsStream>(std::move(kClient), std::move(dClient), std::move(cClient),
                                             std::move(prefix), clock, std::move(readings));
  stream->Open(std::move(query));
  return stream;
}

}  // namespace fernwick::pipeline::input::kube::client::http
