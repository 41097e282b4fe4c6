#include "pipeline/input/kube/client/pod_info.h"

#include <nlohmann/json.hpp>

#include "core/log/log.h"
#include "pipeline/input/annotations.h"
#include "pipeline/input/json_member.h"

namespace fernwick::pipeline::input::kube::client {
namespace {

// A config hash is the kubelet's MD5 of the static pod's manifest. Anyone who can write a pod can copy
// another's hash into its annotations (hashes are visible to whoever reads pods), so the hash names the
// pod's paths only where the API server vouches for it: on a mirror pod, which carries the mirror annotation
// equal to the hash and a Node owner that only the node's kubelet can set. Every other pod is its uid.
bool IsConfigHash(std::string_view value) {
  if (value.size() != 32) return false;
  for (char c : value) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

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
  for (const auto& [name, volume] : other->Volumes) {
    if (!Volumes.count(name)) {
      log().Printf("pod {} differs. other has new volume {}", ID, name);
      return false;
    }
  }
  return true;
}

bool PodInfo::IsStopped() const {
  if (Phase == "Succeeded" || Phase == "Failed") return true;
  for (const auto& [id, container] : Containers) {
    if (container.State != "Terminated") return false;
  }
  return true;
}

bool PodInfo::NameMatch(const std::optional<core::Regexp>& filter) const {
  return !filter || filter->MatchString(Name);
}

const std::map<std::string, Definition>& PodInfo::GetConfiguration() const {
  std::call_once(configurationOnce,
                 [this] { configurationV = ParseAnnotations(Metadata.Annotations, AnnotationsSubdomain, "pod " + Path); });
  return configurationV;
}

const Definition& PodInfo::GetContainerConfiguration(std::string_view name) const {
  const std::map<std::string, Definition>& all = GetConfiguration();
  auto it = all.find(std::string(name));
  if (it != all.end()) return it->second;
  return all.at("");
}

const std::string& PodInfo::GetID() const {
  if (!OwnedByNode) return ID;
  auto hash = Metadata.Annotations.find(std::string(kConfigHashAnnotation));
  auto mirror = Metadata.Annotations.find(std::string(kConfigMirrorAnnotation));
  if (hash == Metadata.Annotations.end() || mirror == Metadata.Annotations.end()) return ID;
  if (!IsConfigHash(hash->second) || mirror->second != hash->second) return ID;
  return hash->second;
}

const Definition& NamespaceInfo::GetConfiguration() const {
  std::call_once(annotationsOnce, [this] {
    std::map<std::string, Definition> all = ParseAnnotations(Metadata->Annotations, AnnotationsSubdomain, "namespace " + Name);
    annotationsV = std::move(all.at(""));
  });
  return annotationsV;
}

core::Error VolumeInfo::EnsureVolumeInfo(ListWatchClient& lister) const {
  if (Type != "persistentVolumeClaim" || (!PVCName.empty() && !PVCStorageClass.empty())) return core::Error();
  std::string volume_name, storage_class;
  core::Error err = lister.GetListItem(PVCNamespace, "PersistentVolumeClaim", "v1", PVCClaimName,
                                        [&](std::string_view body) -> core::Error {
                                          nlohmann::json doc;
                                          FW_RETURN_IF_ERROR(ParseJSON(body, &doc));
                                          const nlohmann::json* spec = Member(doc, "spec");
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
