// The container provider of the Docker container watcher. One subscription reports every container the
// daemon lists, then follows the daemon's container events for one window (from `interval` before the
// listing to `interval` after it), reporting each container an event names in its current state, or as
// removed when it can no longer be inspected. The window's end ends the subscription normally; the watcher
// then drains what was not reported and subscribes again, so the containers are listed afresh every window.
//
//   auto provider = NewProvider(client, docker_timeout * 8 / 10);
//   auto w = watcher::New("docker_watcher", provider, filter, factories);
//
// The window replays the events of the stretch before the listing; their containers are inspected again
// and are usually Equal to the listed records. A client that reads only the on-disk records (no engine, or
// not yet) has no event stream: each subscription hands out the listing, waits a few seconds (asking the
// client every second whether the engine answers now) and ends normally, so that containers removed from
// the records are drained and the engine is followed as soon as it is there.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "pipeline/input/docker/client/client.h"
#include "pipeline/watcher/watcher.h"

namespace fernwick::pipeline::input::docker::watcher {

// The kinds of container events the subscription follows.
const client::EventFilters& ContainerEventFilter();

// What the subscription reads of one line of the daemon's event stream.
struct ContainerEvent {
  std::string id;
  int64_t time = 0;  // Unix seconds
  std::string type;  // "container", "network", ...; empty when the line names none
};

// One event line: a JSON object whose "id" and "Type" are texts and "time" an integer when present.
core::Result<ContainerEvent> ParseContainerEvent(std::string_view line);

std::shared_ptr<pipeline::watcher::Provider> NewProvider(std::shared_ptr<client::Client> client,
                                                         core::Duration interval,
                                                         core::Clock& clock = core::SystemClock());

}  // namespace fernwick::pipeline::input::docker::watcher
