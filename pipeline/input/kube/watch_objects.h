// The watched-objects input: every object of one kind (an API version, a kind and optionally a namespace),
// one pipeline event per watch record, whose message is the record ({"type": ..., "object": ...}) exactly as
// the API server sent it. Each watch lives `refresh` on the server; the new watch replays every current
// object, so each object is sent again once per refresh besides every change in between.
//
//   FW_ASSIGN_OR_RETURN(std::shared_ptr<pipeline::Input> in,
//                       NewKubeWatchObjectsInput("", "", "", host, "", fields, kube, namespaces, ttl,
//                                                "kubernetes", "", "apps/v1", "Deployment", "", 10min));
//
// Routing starts from the given annotations (sourcetype "<product>_objects" and source
// "/<product>/<namespace>/<api version>/<kind>" when empty) and, for an object in a namespace, takes that
// namespace's own settings (index, output, disabled).
#pragma once

#include <memory>
#include <string>

#include "core/clock.h"
#include "core/result.h"
#include "pipeline/event_fields.h"
#include "pipeline/input/kube/client/client.h"
#include "pipeline/input/kube/namespaces.h"
#include "pipeline/pipe.h"

namespace fernwick::pipeline::input::kube {

// The API version and kind are lower-cased; an empty namespace watches all of them; a refresh of zero or
// less leaves the watch's lifetime to the client. Never fails.
core::Result<std::shared_ptr<Input>> NewKubeWatchObjectsInput(
    std::string source, std::string type, std::string index, std::string host, std::string output,
    const EventFields& fields, std::shared_ptr<client::ListWatchClient> client, NamespaceLookup namespaces,
    core::Duration metadata_ttl, std::string product, std::string default_output, std::string api_version,
    std::string kind, std::string namespace_, core::Duration refresh, core::Clock& clock = core::SystemClock());

// The watch query of a refresh: "timeoutSeconds" with its whole seconds when above zero, else nothing.
client::Query WatchObjectsQuery(core::Duration refresh);

}  // namespace fernwick::pipeline::input::kube
