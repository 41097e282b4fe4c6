// ContainerInfo: one Docker container as the container watcher and its factories see it. Only
// NewContainerInfo writes a record; afterwards it is shared and only read, except that its settings are
// fixed once: parsed from its labels on the first GetConfiguration, or given by SetDefinition (the
// Docker-run containers of a Kubernetes pod take the pod's).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/regexp.h"
#include "pipeline/definition.h"
#include "pipeline/event_fields.h"
#include "pipeline/watcher/watcher.h"

namespace fernwick::pipeline::input::docker::client {

// A volume mount of a container.
struct MountInfo {
  std::string Name;         // the volume's name
  std::string Source;       // its path on the host
  std::string Destination;  // the mount path inside the container

  bool operator==(const MountInfo&) const = default;
};

class ContainerInfo final : public pipeline::watcher::ObservedObject {
 public:
  std::string ID;
  std::string Name;  // without the leading "/"
  EventFields Fields;  // carried by every event of the container
  std::string Path;    // id/name/image
  int32_t Pid = 0;     // host pid of the main process; 0 when it does not run
  bool Running = false;
  bool Started = false;  // the engine has started it at least once: its log exists from then on
  std::vector<MountInfo> Mounts;  // volumes of the local driver only
  std::map<std::string, std::string> Annotations;  // the labels that carry settings
  std::vector<std::string> IP;
  std::string AnnotationsSubdomain;
  // The container's log driver as its record names it ("json-file", "local", "none", ...); empty when the
  // record does not say.
  std::string LogDriver;

  ContainerInfo() = default;
  ContainerInfo(const ContainerInfo&) = delete;
  ContainerInfo& operator=(const ContainerInfo&) = delete;

  // Called on a newly reported record with the one already known as `other`: whether the handlers built
  // for `other` can stay. Each difference found first is logged at debug level; no record of another kind
  // is equal.
  bool Equal(const pipeline::watcher::ObservedObject& other) const override;
  bool IsStopped() const override { return Pid == 0 || !Running; }
  // Whether `other` is this container with the same settings and as many addresses, whatever its process
  // and whether it runs: what the watcher's Equal compares, but the pid and the running state.
  bool SameButRunState(const ContainerInfo& other) const;
  // True without a filter, or when the filter matches somewhere in Name.
  bool NameMatch(const std::optional<core::Regexp>& filter) const override;

  // The container's settings: its labels' object-level definition, parsed on the first call, unless
  // SetDefinition came first. The same definition on every call.
  const Definition& GetConfiguration() const;
  // Fixes the settings, unless GetConfiguration or SetDefinition already did.
  void SetDefinition(Definition definition) const;

 private:
  mutable std::once_flag once_;
  mutable Definition definition_;  // written once, under once_
};

// The record as the trace level shows it, in the default text form of its members: what the daemon read of
// the container, nothing else of the daemon's answer (not its environment, where applications keep
// passwords).
std::string FormatContainerInfo(const ContainerInfo& info);

// Builds a record; never fails. Labels whose keys carry settings become Annotations; settings labels meant
// for another subdomain are dropped; every other label is listed in the "<prefix>container_labels" field.
std::shared_ptr<ContainerInfo> NewContainerInfo(std::string_view prefix, std::string id, std::string_view image_id,
                                                std::string_view image, std::string name,
                                                const std::map<std::string, std::string>& labels,
                                                std::vector<MountInfo> mounts, int32_t pid, bool running,
                                                std::vector<std::string> ip, std::string annotations_subdomain);

}  // namespace fernwick::pipeline::input::docker::client
