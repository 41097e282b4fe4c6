/*
 * Turns parsed JSON into ContainerInfo and DaemonInfo values. ContainerFromJSON reads everything
 * into locals first, through ReadMounts, ReadAddresses and LogDriverFromJSON, and builds the
 * shared object only once each read has succeeded, so a caller gets a whole record or an error.
 * RecordSource picks the member names and shapes that differ between the two sources. The helpers
 * pass around pointers into the parsed document, which must outlive them. The ID and reference
 * checks at the end work on plain text and share nothing with the readers.
 */
#include "pipeline/input/docker/client/record_json.h"

#include <fmt/format.h>

#include <map>
#include <nlohmann/json.hpp>
#include <vector>

#include "core/quote.h"
#include "core/strings.h"
#include "pipeline/input/json_member.h"

namespace fernwick::pipeline::input::docker::client {
namespace {

// Names the JSON kind and not the value: a string under HostConfig gives "json: cannot unmarshal
// string into field HostConfig of type struct".
core::Error WrongType(std::string_view name, const nlohmann::json& v, std::string_view want) {
  return core::Errorf(core::ErrorKind::kInvalid, "json: cannot unmarshal {} into field {} of type {}",
                      v.type_name(), name, want);
}

// The object under `name`, or nullptr when it is missing or null.
core::Result<const nlohmann::json*> Object(const nlohmann::json& doc, std::string_view name) {
  const nlohmann::json* v = Member(doc, name);
  if (v != nullptr && !v->is_object()) return WrongType(name, *v, "struct");
  return v;
}

// All four members are read before the driver is looked at, so a wrong type fails the record even
// in a mount that would be left out.
core::Error ReadMount(const nlohmann::json& m, std::vector<MountInfo>* mounts) {
  if (m.is_null()) return core::Error();
  if (!m.is_object()) return WrongType("Mounts", m, "struct");
  MountInfo mount;
  std::string driver;
  FW_RETURN_IF_ERROR(ReadString(m, "Name", &mount.Name));
  FW_RETURN_IF_ERROR(ReadString(m, "Source", &mount.Source));
  FW_RETURN_IF_ERROR(ReadString(m, "Destination", &mount.Destination));
  FW_RETURN_IF_ERROR(ReadString(m, "Driver", &driver));
  // Bind mounts and volumes of other drivers have no local directory of their own to read.
  if (driver == "local") mounts->push_back(std::move(mount));
  return core::Error();
}

core::Error ReadMounts(const nlohmann::json& doc, RecordSource source, std::vector<MountInfo>* mounts) {
  const std::string_view name = source == RecordSource::kEngineAPI ? "Mounts" : "MountPoints";
  const nlohmann::json* v = Member(doc, name);
  if (v == nullptr) return core::Error();
  // The shape must be checked before the loop, because iterating a JSON scalar visits the scalar
  // itself as a single element.
  if (source == RecordSource::kEngineAPI ? !v->is_array() : !v->is_object()) {
    return WrongType(name, *v, source == RecordSource::kEngineAPI ? "[]MountPoint" : "map[string]MountPoint");
  }
  // One loop serves both shapes, as iterating a JSON object yields its values; the keys of the map
  // go unused.
  for (const nlohmann::json& m : *v) FW_RETURN_IF_ERROR(ReadMount(m, mounts));
  return core::Error();
}

core::Error ReadAddresses(const nlohmann::json& doc, std::vector<std::string>* ip) {
  FW_ASSIGN_OR_RETURN(const nlohmann::json* settings, Object(doc, "NetworkSettings"));
  if (settings == nullptr) return core::Error();
  FW_ASSIGN_OR_RETURN(const nlohmann::json* networks, Object(*settings, "Networks"));
  if (networks == nullptr) return core::Error();
  for (auto it = networks->begin(); it != networks->end(); ++it) {
    if (it->is_null()) continue;
    if (!it->is_object()) return WrongType("Networks", *it, "EndpointSettings");
    std::string v4, v6;
    // Read ahead of the host check, so a wrongly typed address under "host" still fails the
    // record.
    FW_RETURN_IF_ERROR(ReadString(*it, "IPAddress", &v4));
    FW_RETURN_IF_ERROR(ReadString(*it, "GlobalIPv6Address", &v6));
    // The host's own network gives the host's addresses, not the container's.
    if (core::AsciiLower(it.key()) == "host") continue;
    if (!v4.empty()) ip->push_back(std::move(v4));
    if (!v6.empty()) ip->push_back(std::move(v6));
  }
  return core::Error();
}

std::string ContainerName(std::string_view stored, RecordSource source) {
  // An API name loses one character whatever it is: "/web" becomes "web", but "web" would become
  // "eb". The empty check is needed because remove_prefix past the end is undefined.
  if (source == RecordSource::kEngineAPI && !stored.empty()) stored.remove_prefix(1);
  while (stored.starts_with('/')) stored.remove_prefix(1);
  return std::string(stored);
}

// Plain ranges keep this to ASCII in every locale, so a slash or a byte of a multi-byte character
// is refused.
bool IsNameChar(char c, bool first) {
  const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  return alnum || (!first && (c == '_' || c == '.' || c == '-'));
}

}  // namespace

core::Result<std::shared_ptr<ContainerInfo>> ContainerFromJSON(const nlohmann::json& doc, RecordSource source,
                                                               std::string_view prefix,
                                                               const std::string& annotations_subdomain) {
  if (!doc.is_object()) return WrongType("", doc, "container");
  std::string id, image_id, image, name;
  std::map<std::string, std::string> labels;
  int32_t pid = 0;
  bool running = false;
  // Tells a stopped container from one that never ran: with running false, "0001-01-01T00:00:00Z"
  // or an empty value means not started. A running container counts as started whatever this
  // holds.
  std::string started_at;
  std::vector<MountInfo> mounts;
  std::vector<std::string> ip;

  FW_RETURN_IF_ERROR(ReadString(doc, source == RecordSource::kEngineAPI ? "Id" : "ID", &id));
  // At the top level "Image" is the image's ID; under "Config" it is the image as named when the
  // container was created.
  FW_RETURN_IF_ERROR(ReadString(doc, "Image", &image_id));
  FW_RETURN_IF_ERROR(ReadString(doc, "Name", &name));
  FW_ASSIGN_OR_RETURN(const nlohmann::json* config, Object(doc, "Config"));
  if (config != nullptr) {
    FW_RETURN_IF_ERROR(ReadString(*config, "Image", &image));
    FW_RETURN_IF_ERROR(ReadStringMap(*config, "Labels", &labels));
  }
  FW_ASSIGN_OR_RETURN(const nlohmann::json* state, Object(doc, "State"));
  // Without a state the defaults stand: pid 0, not running, never started.
  if (state != nullptr) {
    FW_RETURN_IF_ERROR(ReadInt32(*state, "Pid", &pid));
    FW_RETURN_IF_ERROR(ReadBool(*state, "Running", &running));
    FW_RETURN_IF_ERROR(ReadString(*state, "StartedAt", &started_at));
  }
  FW_RETURN_IF_ERROR(ReadMounts(doc, source, &mounts));
  FW_RETURN_IF_ERROR(ReadAddresses(doc, &ip));
  std::string log_driver;
  FW_ASSIGN_OR_RETURN(const nlohmann::json* host_config, Object(doc, "HostConfig"));
  if (host_config != nullptr) {
    FW_ASSIGN_OR_RETURN(log_driver, LogDriverFromJSON(*host_config));
  }
  std::shared_ptr<ContainerInfo> info =
      NewContainerInfo(prefix, std::move(id), image_id, image, ContainerName(name, source), labels,
                       std::move(mounts), pid, running, std::move(ip), annotations_subdomain);
  info->LogDriver = std::move(log_driver);
  // The engine writes the zero time until the container first starts.
  info->Started = running || (!started_at.empty() && !started_at.starts_with("0001-01-01"));
  return info;
}

core::Result<std::string> LogDriverFromJSON(const nlohmann::json& host_config) {
  // ContainerFromJSON passes only objects, but a caller may hand in a whole document of any JSON
  // kind.
  if (!host_config.is_object()) return WrongType("HostConfig", host_config, "HostConfig");
  FW_ASSIGN_OR_RETURN(const nlohmann::json* log_config, Object(host_config, "LogConfig"));
  std::string driver;
  if (log_config != nullptr) FW_RETURN_IF_ERROR(ReadString(*log_config, "Type", &driver));
  return driver;
}

core::Result<DaemonInfo> DaemonInfoFromJSON(const nlohmann::json& doc) {
  if (!doc.is_object()) return WrongType("", doc, "Info");
  DaemonInfo info;
  FW_RETURN_IF_ERROR(ReadUint64(doc, "MemTotal", &info.MemTotal));
  FW_RETURN_IF_ERROR(ReadString(doc, "Name", &info.Name));
  FW_RETURN_IF_ERROR(ReadString(doc, "KernelVersion", &info.KernelVersion));
  FW_RETURN_IF_ERROR(ReadStringList(doc, "Labels", &info.Labels));
  FW_RETURN_IF_ERROR(ReadString(doc, "OperatingSystem", &info.OperatingSystem));
  FW_RETURN_IF_ERROR(ReadString(doc, "ServerVersion", &info.ServerVersion));
  FW_RETURN_IF_ERROR(ReadString(doc, "ID", &info.ID));
  FW_RETURN_IF_ERROR(ReadString(doc, "LoggingDriver", &info.LoggingDriver));
  return info;
}

// Abbreviated IDs, such as the 12-digit form, and upper-case digits are refused.
bool IsContainerID(std::string_view id) {
  if (id.size() != 64) return false;
  for (char c : id) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

core::Error CheckContainerID(std::string_view id) {
  if (IsContainerID(id)) return core::Error();
  // Cut before quoting, so that a huge input cannot swell the message.
  return core::Errorf(core::ErrorKind::kInvalid, "invalid container id {}: must be 64 lower-case hexadecimal digits",
                      core::Quote(id.substr(0, 128)));
}

core::Error CheckContainerReference(std::string_view ref) {
  if (IsContainerID(ref)) return core::Error();
  std::string_view name = ref;
  // Only one slash goes: "//web" leaves "/web", whose first character then fails. The length is
  // counted after this, so "/a" is too short.
  if (name.starts_with('/')) name.remove_prefix(1);
  bool ok = name.size() >= 2 && name.size() <= 255;
  // The stricter rule for the first character also keeps out "." and "..", which would change the
  // directory when used as a path segment.
  for (size_t i = 0; ok && i < name.size(); i++) ok = IsNameChar(name[i], i == 0);
  if (ok) return core::Error();
  return core::Errorf(core::ErrorKind::kInvalid, "invalid container id or name {}", core::Quote(ref.substr(0, 128)));
}

}  // namespace fernwick::pipeline::input::docker::client
