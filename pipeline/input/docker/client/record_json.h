// Container records and daemon facts from the daemon's JSON: the Engine API's inspect answer and the
// on-disk "config.v2.json" carry the same members, apart from how mounts are listed and how the name is
// stored. Members match without regard to case (an exact match first); null and missing members are zero;
// a member of the wrong type fails the record.
#pragma once

#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "core/result.h"
#include "pipeline/input/docker/client/client.h"

namespace fernwick::pipeline::input::docker::client {

enum class RecordSource {
  kEngineAPI,  // "Mounts", a list; the name loses its first character, then any leading "/"
  kDisk,       // "MountPoints", a map by mount name; the name loses every leading "/"
};

core::Result<std::shared_ptr<ContainerInfo>> ContainerFromJSON(const nlohmann::json& doc, RecordSource source,
                                                               std::string_view prefix,
                                                               const std::string& annotations_subdomain);

core::Result<DaemonInfo> DaemonInfoFromJSON(const nlohmann::json& doc);

// The log driver named by a host configuration ("LogConfig" -> "Type"): the "HostConfig" member of the
// Engine API's inspect answer, or the on-disk "hostconfig.json". Empty when it names none.
core::Result<std::string> LogDriverFromJSON(const nlohmann::json& host_config);

// Whether `id` is a full container id: 64 lower-case hexadecimal digits.
bool IsContainerID(std::string_view id);
// Fails unless `id` is a full container id.
core::Error CheckContainerID(std::string_view id);
// Fails unless `ref` is a full container id or a container name as Docker allows them (a letter or digit,
// then letters, digits, "_", "." and "-"; one leading "/" allowed), so that it stays one path segment.
core::Error CheckContainerReference(std::string_view ref);

}  // namespace fernwick::pipeline::input::docker::client
