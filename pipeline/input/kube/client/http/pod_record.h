// The part of a pod watch record (and of an owner object) that the pods stream reads, decoded from the
// API's JSON: member names match without regard to case, unknown members are ignored, and the times inside
// container states must be RFC 3339 text.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace fernwick::pipeline::input::kube::client::http {

using StringMap = std::map<std::string, std::string>;

struct OwnerReference {
  std::string APIVersion;
  std::string Kind;
  std::string Name;
  std::string UID;
};

struct RecordMetadata {
  std::string Name;
  std::string Namespace;
  std::string UID;
  std::string ResourceVersion;
  StringMap Labels;
  StringMap Annotations;
  std::vector<OwnerReference> OwnerReferences;
};

struct VolumeRecord {
  std::string Name;
  bool HasHostPath = false;
  std::string HostPathPath;
  std::string HostPathType;
  bool HasEmptyDir = false;
  bool HasClaim = false;
  std::string ClaimName;
};

struct ContainerSpecRecord {
  std::string Name;
  StringMap Limits;
  StringMap Requests;
  std::vector<std::string> VolumeMounts;  // mount names
};

struct ContainerStatusRecord {
  std::string Name;
  std::string Image;
  std::string ImageID;
  std::string ContainerID;
  int64_t RestartCount = 0;
  bool Running = false;
  bool Terminated = false;
  bool Waiting = false;
};

struct PodRecord {
  RecordMetadata Metadata;
  std::string NodeName;
  std::vector<VolumeRecord> Volumes;
  std::vector<ContainerSpecRecord> InitContainers;
  std::vector<ContainerSpecRecord> Containers;
  bool HostNetwork = false;
  std::vector<ContainerStatusRecord> InitContainerStatuses;
  std::vector<ContainerStatusRecord> ContainerStatuses;
  std::string HostIP;
  std::string PodIP;
  std::string Phase;
};

struct PodWatchRecord {
  std::string Type;
  PodRecord Object;
};

core::Result<PodWatchRecord> DecodePodWatchRecord(std::string_view json);
// The metadata of any object (an owner).
core::Result<RecordMetadata> DecodeObjectMetadata(std::string_view json);

}  // namespace fernwick::pipeline::input::kube::client::http
