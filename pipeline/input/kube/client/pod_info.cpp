/*
 * Decides whether a pod changed enough to matter, whether it has stopped, and which settings its
 * annotations give it. Equal and GetID work on the plain fields, while the settings are parsed on
 * first use and cached behind a once_flag. The annotations, their subdomain and the pod's path or
 * namespace's name must therefore be final before the first GetConfiguration call.
 * EnsureVolumeInfo is the one method here that asks the API server, to complete a claim volume.
 */
#include "pipeline/input/kube/client/pod_info.h"

#include <nlohmann/json.hpp>

#include "core/log/log.h"
#include "pipeline/input/annotations.h"
#include "pipeline/input/json_member.h"

namespace fernwick::pipeline::input::kube::client {

// Compares the newer pod (this) with the one set up earlier (`other`). The order matters, because
// the test of the namespace fields at the end is one-sided. Fields that are not compared, such as
// IP, ResourceVersion or a container's RestartCount, can change without making the pods differ.
// Each difference is logged at debug level with its reason.
bool PodInfo::Equal(const ::fernwick::pipeline::watcher::ObservedObject& other_object) const {
  auto log = [&]() { return core::log::Debug(); };
  const PodInfo* other = dynamic_cast<const PodInfo*>(&other_object);
  if (other == nullptr) {
    log().Printf("pod {} differs. other is not a PodInfo", ID);
    return false;
  }
  if (ID != other->ID) {
    log().Printf("pod {} differs. other has different ID = {}", ID, other->ID);
    return false;
  }
  if (GetID() != other->GetID()) {
    // A pod that earns or loses its config hash reads other paths.
    log().Printf("pod {} differs. other has different identity, {} != {}", ID, GetID(), other->GetID());
    return false;
  }
  if (Phase != other->Phase) {
    log().Printf("pod {} differs. other has different phase, {} != {}", ID, Phase, other->Phase);
    return false;
  }
  const auto& mine = Metadata.Annotations;
  const auto& theirs = other->Metadata.Annotations;
  if (mine.size() != theirs.size()) {
    log().Printf("pod {} differs. other has different set of annotations (len) {} != {}", ID, mine.size(),
                 theirs.size());
    return false;
  }
  // The sizes are equal here, so finding each of our keys in the other map proves that both hold
  // the same keys. With {a, b} against {a, c}, the lookup of b fails.
  for (const auto& [key, value] : mine) {
    auto it = theirs.find(key);
    if (it == theirs.end()) {
      log().Printf("pod {} differs. other does not have an annotation {}", ID, key);
      return false;
    }
    if (it->second != value) {
      log().Printf("pod {} differs. other has different value for annotation {}, {} != {}", ID, key, value,
                   it->second);
      return false;
    }
  }
  if (Containers.size() != other->Containers.size()) {
    log().Printf("pod {} differs. other has different len of containers (len) {} != {}", ID, Containers.size(),
                 other->Containers.size());
    return false;
  }
  // Again one direction is enough after the size check. A restarted container shows up as a new ID
  // even when the count stays the same.
  for (const auto& [id, container] : other->Containers) {
    auto it = Containers.find(id);
    if (it == Containers.end()) {
      log().Printf("pod {} differs. other has new container {}", ID, id);
      return false;
    }
    if (it->second.State != container.State) {
      log().Printf("pod {} differs. container {} has different state {}!={}", ID, id, container.State,
                   it->second.State);
      return false;
    }
  }
  if (Volumes.size() != other->Volumes.size()) {
    log().Printf("pod {} differs. other has different len of volumes (len) {} != {}", ID, Volumes.size(),
                 other->Volumes.size());
    return false;
  }
  // Volumes are compared by name alone; a changed type or host path under the same name goes
  // unnoticed.
  for (const auto& [name, volume] : other->Volumes) {
    if (!Volumes.count(name)) {
      log().Printf("pod {} differs. other has new volume {}", ID, name);
      return false;
    }
  }
  // The fields follow the namespace: one that reads now where it never did before, or whose labels
  // changed. A conversion without them knows nothing new of the namespace, and keeps what the pipelines
  // were set up with.
  if (NamespaceFields && (!other->NamespaceFields || NamespaceFields->V != other->NamespaceFields->V)) {
    log().Printf("pod {} differs. other has different fields of namespace {}", ID, Namespace);
    return false;
  }
  return true;
}

bool PodInfo::IsStopped() const {
  if (Phase == "Succeeded" || Phase == "Failed") return true;
  // In any other phase, one container that is not "Terminated" keeps the pod running, also one
  // whose state is empty. A pod without containers falls through the loop and counts as stopped.
  for (const auto& [id, container] : Containers) {
    if (container.State != "Terminated") return false;
  }
  return true;
}

bool PodInfo::NameMatch(const std::optional<core::Regexp>& filter) const {
  return !filter || filter->MatchString(Name);
}

const std::map<std::string, Definition>& PodInfo::GetConfiguration() const {
  // Tasks that arrive during the first parse wait for it, and then all read the same map.
  // Annotations changed afterwards have no effect on it.
  std::call_once(configurationOnce,
                 [this] { configurationV = ParseAnnotations(Metadata.Annotations, AnnotationsSubdomain, "pod " + Path); });
  return configurationV;
}

const Definition& PodInfo::GetContainerConfiguration(std::string_view name) const {
  const std::map<std::string, Definition>& all = GetConfiguration();
  auto it = all.find(std::string(name));
  if (it != all.end()) return it->second;
  // Relies on the "" entry being present; at() would throw without it. The reference points into
  // this pod's cache, so it must not outlive the pod.
  return all.at("");
}

const std::string& PodInfo::GetID() const { return ConfigHash.empty() ? ID : ConfigHash; }

const Definition& NamespaceInfo::GetConfiguration() const {
  std::call_once(annotationsOnce, [this] {
    std::map<std::string, Definition> all = ParseAnnotations(Metadata->Annotations, AnnotationsSubdomain, "namespace " + Name);
    // Only the namespace-level entry is kept; settings for single containers are dropped with
    // `all`.
    annotationsV = std::move(all.at(""));
  });
  return annotationsV;
}

core::Error VolumeInfo::EnsureVolumeInfo(ListWatchClient& lister) const {
  // Both values must be known to skip the request. A claim that is not bound yet, or names no
  // storage class, leaves one empty, so the next call asks again.
  if (Type != "persistentVolumeClaim" || (!PVCName.empty() && !PVCStorageClass.empty())) return core::Error();
  // Collected in locals first, so that a failed request or a bad member halfway leaves the
  // volume's own fields untouched.
  std::string volume_name, storage_class;
  core::Error err = lister.GetListItem(PVCNamespace, "PersistentVolumeClaim", "v1", PVCClaimName,
                                        [&](std::string_view body) -> core::Error {
                                          nlohmann::json doc;
                                          FW_RETURN_IF_ERROR(ParseJSON(body, &doc));
                                          const nlohmann::json* spec = Member(doc, "spec");
                                          // A claim without a spec is no error: both values end up
                                          // empty.
                                          if (spec == nullptr) return core::Error();
                                          std::string mode;
                                          FW_RETURN_IF_ERROR(ReadString(*spec, "volumeMode", &mode));
                                          FW_RETURN_IF_ERROR(ReadString(*spec, "volumeName", &volume_name));
                                          return ReadString(*spec, "storageClassName", &storage_class);
                                        });
  if (!err.ok()) return err;
  PVCName = std::move(volume_name);
  PVCStorageClass = std::move(storage_class);
  return core::Error();
}

}  // namespace fernwick::pipeline::input::kube::client
