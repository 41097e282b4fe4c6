/*
 * Turns the JSON text of a watch record or an owner object into plain structs. The two public
 * functions parse the text and check that it is an object, then pass the tree down to one decoder
 * per level, from pod to metadata, volumes, container specs and container statuses. Missing parts
 * leave the struct's defaults, while the first malformed part ends the decoding and its error
 * replaces the whole record. List decoders append an element only once it has been read in full.
 */
#include "pipeline/input/kube/client/http/pod_record.h"

#include <functional>
#include <nlohmann/json.hpp>

#include "core/timelayout.h"
#include "pipeline/input/json_member.h"

namespace fernwick::pipeline::input::kube::client::http {
namespace {

using nlohmann::json;

// Calls `each` for every element of the array member `name`; a missing or null member has none.
core::Error ForEach(const json& object, std::string_view name, const std::function<core::Error(const json&)>& each) {
  const json* list = Member(object, name);
  if (list == nullptr) return core::Error();
  if (!list->is_array()) {
    return core::Errorf(core::ErrorKind::kInvalid, "json: cannot unmarshal {} into an array", name);
  }
  // Stops at the first element that fails; what `each` stored for the earlier ones stays, and is
  // dropped with the record further up.
  for (const json& item : *list) FW_RETURN_IF_ERROR(each(item));
  return core::Error();
}

// A time member, which must be RFC 3339 text when present.
core::Error CheckTime(const json& object, std::string_view name) {
  std::string text;
  FW_RETURN_IF_ERROR(ReadString(object, name, &text));
  // A missing member leaves `text` empty, which is no valid time, so this must return before the
  // parse. A member that is present but holds an empty string does go on to the parse, and is
  // refused.
  if (Member(object, name) == nullptr) return core::Error();
  core::Result<core::Time> parsed = core::ParseRFC3339(text);
  // Only validity matters here: the parsed time is dropped, as the records hold no times.
  return parsed.ok() ? core::Error() : parsed.error();
}

// Shared by pods and owners, so both are read by the same rules. Without a "metadata" member
// `*out` stays as it was, which is not an error.
core::Error DecodeMetadata(const json& object, RecordMetadata* out) {
  const json* metadata = Member(object, "metadata");
  if (metadata == nullptr) return core::Error();
  FW_RETURN_IF_ERROR(ReadString(*metadata, "name", &out->Name));
  FW_RETURN_IF_ERROR(ReadString(*metadata, "namespace", &out->Namespace));
  FW_RETURN_IF_ERROR(ReadString(*metadata, "uid", &out->UID));
  FW_RETURN_IF_ERROR(ReadString(*metadata, "resourceVersion", &out->ResourceVersion));
  FW_RETURN_IF_ERROR(ReadStringMap(*metadata, "labels", &out->Labels));
  FW_RETURN_IF_ERROR(ReadStringMap(*metadata, "annotations", &out->Annotations));
  // References keep the order of the API, in which the pods stream later merges the owners. One
  // without a uid is kept too: the stream then identifies it by API version, kind and name.
  return ForEach(*metadata, "ownerReferences", [&](const json& item) {
    OwnerReference ref;
    FW_RETURN_IF_ERROR(ReadString(item, "apiVersion", &ref.APIVersion));
    FW_RETURN_IF_ERROR(ReadString(item, "kind", &ref.Kind));
    FW_RETURN_IF_ERROR(ReadString(item, "name", &ref.Name));
    FW_RETURN_IF_ERROR(ReadString(item, "uid", &ref.UID));
    out->OwnerReferences.push_back(std::move(ref));
    return core::Error();
  });
}

// The flags tell which source the volume has. One of another kind, such as a config map, is still
// appended with all flags false, and the pods stream then skips it.
core::Error DecodeVolume(const json& item, std::vector<VolumeRecord>* out) {
  VolumeRecord volume;
  FW_RETURN_IF_ERROR(ReadString(item, "name", &volume.Name));
  if (const json* host_path = Member(item, "hostPath")) {
    volume.HasHostPath = true;
    FW_RETURN_IF_ERROR(ReadString(*host_path, "path", &volume.HostPathPath));
    FW_RETURN_IF_ERROR(ReadString(*host_path, "type", &volume.HostPathType));
  }
  // Presence alone counts: an empty dir is usually written as an empty object, with nothing inside
  // to read.
  volume.HasEmptyDir = Member(item, "emptyDir") != nullptr;
  if (const json* claim = Member(item, "persistentVolumeClaim")) {
    volume.HasClaim = true;
    FW_RETURN_IF_ERROR(ReadString(*claim, "claimName", &volume.ClaimName));
  }
  out->push_back(std::move(volume));
  return core::Error();
}

core::Error DecodeContainerSpec(const json& item, std::vector<ContainerSpecRecord>* out) {
  ContainerSpecRecord spec;
  FW_RETURN_IF_ERROR(ReadString(item, "name", &spec.Name));
  // Quantities stay as text, such as "500m", and are parsed only when the pods stream fills a
  // container's figures; a bad quantity therefore costs a warning there and not the record.
  if (const json* resources = Member(item, "resources")) {
    FW_RETURN_IF_ERROR(ReadStringMap(*resources, "limits", &spec.Limits));
    FW_RETURN_IF_ERROR(ReadStringMap(*resources, "requests", &spec.Requests));
  }
  // The mount's name is the name of a volume of the pod, by which the pods stream ties containers
  // to volumes. A volume mounted at two paths is listed twice.
  core::Error mounts = ForEach(item, "volumeMounts", [&](const json& mount) {
    std::string name;
    FW_RETURN_IF_ERROR(ReadString(mount, "name", &name));
    spec.VolumeMounts.push_back(std::move(name));
    return core::Error();
  });
  if (!mounts.ok()) return mounts;
  out->push_back(std::move(spec));
  return core::Error();
}

core::Error DecodeContainerStatus(const json& item, std::vector<ContainerStatusRecord>* out) {
  ContainerStatusRecord status;
  FW_RETURN_IF_ERROR(ReadString(item, "name", &status.Name));
  FW_RETURN_IF_ERROR(ReadString(item, "image", &status.Image));
  FW_RETURN_IF_ERROR(ReadString(item, "imageID", &status.ImageID));
  FW_RETURN_IF_ERROR(ReadString(item, "containerID", &status.ContainerID));
  FW_RETURN_IF_ERROR(ReadInt(item, "restartCount", &status.RestartCount));
  // The states are independent flags, and nothing here enforces that just one is set. The pods
  // stream settles it by order: running, then terminated, then waiting.
  if (const json* state = Member(item, "state")) {
    if (const json* running = Member(*state, "running")) {
      status.Running = true;
      // A malformed time in a single container fails the whole pod record, since the error passes
      // up through every caller.
      FW_RETURN_IF_ERROR(CheckTime(*running, "startedAt"));
    }
    if (const json* terminated = Member(*state, "terminated")) {
      status.Terminated = true;
      FW_RETURN_IF_ERROR(CheckTime(*terminated, "startedAt"));
      FW_RETURN_IF_ERROR(CheckTime(*terminated, "finishedAt"));
    }
    status.Waiting = Member(*state, "waiting") != nullptr;
  }
  out->push_back(std::move(status));
  return core::Error();
}

// May leave `*pod` partly filled on an error, so the caller must not use it then. Both spec and
// status may be missing: a pod not yet started, for one, can have no container statuses.
core::Error DecodePod(const json& object, PodRecord* pod) {
  if (!object.is_object()) return core::Error("json: cannot unmarshal pod: not an object", core::ErrorKind::kInvalid);
  FW_RETURN_IF_ERROR(DecodeMetadata(object, &pod->Metadata));
  if (const json* spec = Member(object, "spec")) {
    FW_RETURN_IF_ERROR(ReadString(*spec, "nodeName", &pod->NodeName));
    FW_RETURN_IF_ERROR(ReadBool(*spec, "hostNetwork", &pod->HostNetwork));
    FW_RETURN_IF_ERROR(ForEach(*spec, "volumes", [&](const json& v) { return DecodeVolume(v, &pod->Volumes); }));
    // Init containers and regular ones stay in separate lists, for specs and statuses alike. The
    // pods stream matches a status to a spec by its index and name within the paired list, and
    // mixing them would shift the indexes.
    FW_RETURN_IF_ERROR(
        ForEach(*spec, "initContainers", [&](const json& c) { return DecodeContainerSpec(c, &pod->InitContainers); }));
    FW_RETURN_IF_ERROR(
        ForEach(*spec, "containers", [&](const json& c) { return DecodeContainerSpec(c, &pod->Containers); }));
  }
  if (const json* status = Member(object, "status")) {
    FW_RETURN_IF_ERROR(ReadString(*status, "hostIP", &pod->HostIP));
    FW_RETURN_IF_ERROR(ReadString(*status, "podIP", &pod->PodIP));
    FW_RETURN_IF_ERROR(ReadString(*status, "phase", &pod->Phase));
    FW_RETURN_IF_ERROR(ForEach(*status, "initContainerStatuses", [&](const json& c) {
      return DecodeContainerStatus(c, &pod->InitContainerStatuses);
    }));
    FW_RETURN_IF_ERROR(ForEach(*status, "containerStatuses", [&](const json& c) {
      return DecodeContainerStatus(c, &pod->ContainerStatuses);
    }));
  }
  return core::Error();
}

}  // namespace

// Expects an object such as {"type": "ADDED", "object": {...}}. The type is copied without being
// checked against the known ones.
core::Result<PodWatchRecord> DecodePodWatchRecord(std::string_view text) {
  json doc;
  FW_RETURN_IF_ERROR(ParseJSON(text, &doc));
  if (!doc.is_object()) return core::Error("json: cannot unmarshal watch record: not an object", core::ErrorKind::kInvalid);
  PodWatchRecord record;
  FW_RETURN_IF_ERROR(ReadString(doc, "type", &record.Type));
  // A record without an object still succeeds, with an empty pod; an object member that is present
  // but is not a JSON object is an error.
  if (const json* object = Member(doc, "object")) FW_RETURN_IF_ERROR(DecodePod(*object, &record.Object));
  return record;
}

// Reads nothing outside "metadata", so it works for an owner of whatever kind. An object without
// that member gives empty metadata.
core::Result<RecordMetadata> DecodeObjectMetadata(std::string_view text) {
  json doc;
  FW_RETURN_IF_ERROR(ParseJSON(text, &doc));
  if (!doc.is_object()) return core::Error("json: cannot unmarshal object: not an object", core::ErrorKind::kInvalid);
  RecordMetadata metadata;
  FW_RETURN_IF_ERROR(DecodeMetadata(doc, &metadata));
  return metadata;
}

}  // namespace fernwick::pipeline::input::kube::client::http
