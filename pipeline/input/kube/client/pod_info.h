// What the daemon keeps of one pod (PodInfo), its containers, its volumes and one namespace. The pods
// stream builds them from the API's records; the pod watcher hands a PodInfo to the object watcher, and the
// per-pod factories read its fields and per-container settings.
//
// A PodInfo is shared read-only once it is handed out: only the settings caches (filled once, safely from
// many tasks) and EnsureVolumeInfo (called on the watcher's task before the members it fills are read)
// write afterwards.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/regexp.h"
#include "pipeline/definition.h"
#include "pipeline/event_fields.h"
#include "pipeline/input/kube/client/client.h"
#include "pipeline/watcher/watcher.h"

namespace fernwick::pipeline::input::kube::client {

// The fields and kept annotations of a pod, an owner or a namespace.
struct ObjectMetadata {
  std::shared_ptr<EventFields> Fields = std::make_shared<EventFields>();
  std::map<std::string, std::string> Annotations;  // never absent; empty when none is kept
};

struct ResourceFigures {
  double CPU = 0;
  double Memory = 0;
};

// One container of a pod (not the Docker record of the same name).
struct ContainerInfo {
  std::string Runtime;  // "docker", "cri-o" or another runtime's name
  std::string ID;       // the runtime's container ID
  std::string Name;
  std::string Path;  // ID/name/image/pod name/namespace
  std::shared_ptr<const EventFields> Fields;
  int32_t Pid = 0;  // 0 when no runtime client answers for it
  std::shared_ptr<const EventFields> StatFields;  // a separate copy of Fields for the statistics factories
  int64_t RestartCount = 0;
  std::string State;  // "Running", "Terminated", "Waiting" or empty
  ResourceFigures Limits;
  ResourceFigures Requests;
};

// One emptyDir, hostPath or persistent-volume-claim volume of a pod.
struct VolumeInfo {
  std::string Name;
  std::string Type;  // "emptyDir", "hostPath" or "persistentVolumeClaim"
  std::string HostPath;
  // Filled by EnsureVolumeInfo on the watcher's task, before anything reads them; hence mutable in an
  // otherwise shared, read-only pod.
  mutable std::string PVCName;
  mutable std::string PVCStorageClass;
  std::string PVCNamespace;
  std::string PVCClaimName;
  std::vector<std::string> Containers;  // IDs of the containers that mount it, in conversion order

  // Completes a claim volume whose bound volume or storage class is still unknown from the claim itself;
  // any other volume is left alone. On failure the volume stays as it was.
  core::Error EnsureVolumeInfo(ListWatchClient& lister) const;
};

class PodInfo final : public ::fernwick::pipeline::watcher::ObservedObject {
 public:
  std::string ID;  // the uid; the key the pod is watched under
  std::string IP;
  std::string Name;
  std::string ResourceVersion;
  std::string Path;  // name/namespace
  std::string Phase;
  bool HostNetwork = false;
  ObjectMetadata Metadata;
  std::string NodeName;
  std::string Namespace;
  std::map<std::string, ContainerInfo> Containers;  // by container ID
  std::map<std::string, VolumeInfo> Volumes;        // by volume name
  std::string AnnotationsSubdomain;
  // The config hash of a static pod's mirror pod, which the kubelet's own files vouch for (the pods stream
  // decides); empty for every other pod.
  std::string ConfigHash;
  // The fields the pod's namespace gave it (the namespace's name, labels and annotations), merged into
  // Metadata.Fields; absent when the namespace has never been read (the pods stream gives a pod whose
  // namespace lookup fails the namespace's last reading).
  std::shared_ptr<const EventFields> NamespaceFields;

  bool Equal(const ::fernwick::pipeline::watcher::ObservedObject& other) const override;
  bool IsStopped() const override;
  bool NameMatch(const std::optional<core::Regexp>& filter) const override;

  // The settings parsed from the kept annotations, computed once: "" holds the pod's, always present.
  const std::map<std::string, Definition>& GetConfiguration() const;
  // The container's settings, else the pod's (that very object).
  const Definition& GetContainerConfiguration(std::string_view name) const;
  // The identity of the pod's paths and cgroup: ConfigHash when set, else ID.
  const std::string& GetID() const;

 private:
  mutable std::once_flag configurationOnce;
  mutable std::map<std::string, Definition> configurationV;
};

class NamespaceInfo {
 public:
  std::string Name;
  std::shared_ptr<ObjectMetadata> Metadata = std::make_shared<ObjectMetadata>();
  std::string AnnotationsSubdomain;

  // The namespace-level settings, computed once.
  const Definition& GetConfiguration() const;

 private:
  mutable std::once_flag annotationsOnce;
  mutable Definition annotationsV;
};

// The annotation that names a static pod's configuration, and the one the API server sets on its mirror pod.
inline constexpr std::string_view kConfigHashAnnotation = "kubernetes.io/config.hash";
inline constexpr std::string_view kConfigMirrorAnnotation = "kubernetes.io/config.mirror";

}  // namespace fernwick::pipeline::input::kube::client
