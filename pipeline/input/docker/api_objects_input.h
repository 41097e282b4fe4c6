// The Docker API-objects input: every interval one GET to the Docker Engine API (a listing of containers,
// images, networks, volumes, or any other answer), each element of an array answer as one event, or the
// whole answer as one event. An element can first be replaced by the answer of a second request built from
// it, such as its inspect answer.
//
//   std::shared_ptr<pipeline::Input> in = NewDockerAPIObjectsInput(
//       annotations, fields, client, 5min, "v1.41", "/containers/json", "/containers/{{.Id}}/json", "all=1");
//
// Placeholders of the second path are "{{.Member}}": the element's top-level text member of that name.
#pragma once

#include <memory>
#include <string>

#include "core/clock.h"
#include "pipeline/event_annotations.h"
#include "pipeline/event_fields.h"
#include "pipeline/input/docker/client/client.h"
#include "pipeline/pipe.h"

namespace fernwick::pipeline::input::docker {

// An empty sourcetype becomes "docker_objects". api_version: empty for the client's own. query: sent
// unchanged with the first request. inspect_path: empty for no second request.
std::shared_ptr<pipeline::Input> NewDockerAPIObjectsInput(EventAnnotations annotations, const EventFields& fields,
                                                          std::shared_ptr<client::Client> client,
                                                          core::Duration interval, std::string api_version,
                                                          std::string path, std::string inspect_path,
                                                          std::string query, core::Clock& clock = core::SystemClock());

}  // namespace fernwick::pipeline::input::docker
