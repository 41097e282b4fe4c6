// The container provider of the Docker container watcher. One subscription reports every container the
// daemon lists, then follows the daemon's container events for one window, reporting each container an
// event names in its current state, or as removed when it can no longer be inspected. The window's end ends
// the subscription normally; the watcher then drains what was not reported and subscribes again, so the
// containers are listed afresh every window.
//
//   auto provider = NewProvider(client, docker_timeout * 8 / 10, hooks);
//   auto w = watcher::New("docker_watcher", provider, filter, factories);
//
// No moment goes unwatched between two windows: when a window's stream ends, the next one opens at once,
// from where it ended, and reads on while the watcher finishes with the last window (its last inspects,
// the drain of what it missed) and lists again; that listing then adds only the containers whose events
// did not name them. The first window starts `interval` before the first listing, and ends `interval` after
// it; each later one lasts `interval`. A window that failed, or that the engine ended early, breaks the
// chain: the next subscription's window starts an `interval` before the break (no earlier than that
// window), so the events under way when it broke are replayed. The replayed events' containers are
// inspected again and are usually Equal to what the watcher has.
//
// The engine deletes the log and records of a container removed once it ends (docker run --rm), and under
// load it may do so before it answers the inspect of the container's start, or before the watcher gets to
// the window that tells the start. So from the first listing on, the provider follows the engine's
// container starts on a task of its own (container_starts.h): the moment one comes, the hooks take hold of
// what the container's handlers will read (its log), and its on-disk record is read, reported in place of
// the inspect's answer if the container is gone by then.
//
// A client that reads only the on-disk records (no engine, or not yet) has no event stream: each
// subscription hands out the listing, waits a few seconds (asking the client every second whether the
// engine answers now) and ends normally, so that containers removed from the records are drained and the
// engine is followed as soon as it is there.
#pragma once

#include <cstdint>
#include <functional>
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
  int64_t time = 0;       // Unix seconds
  int64_t time_nano = 0;  // Unix nanoseconds: "timeNano", or "time" in nanoseconds when the line has none
  std::string type;       // "container", "network", ...; empty when the line names none
  std::string action;     // "start", "die", ...: "Action", or "status" of older engines; may be empty
  std::string name;       // the container's name as the event's attributes give it; may be empty
};

// One event line: a JSON object whose "id", "Type", "Action" and "status" are texts, "time" and "timeNano"
// integers and "Actor" an object when present.
core::Result<ContainerEvent> ParseContainerEvent(std::string_view line);

// Whether the event tells that the container (re)started, so that its log is there: "start" and
// "restart", and a line that names no action (it may be a start).
bool TellsStart(const ContainerEvent& event);

// What the provider does the moment an event tells that a container started, before its inspect is asked:
// `hold` first, then the record is read. Both may be absent.
struct StartHooks {
  // Reads the container's on-disk record (the on-disk client of Docker's root folder).
  std::shared_ptr<client::Client> records;
  // Takes hold of what the container's handlers will read; called on a task that reads events, once for
  // each start.
  std::function<void(const ContainerEvent&)> hold;
};

std::shared_ptr<pipeline::watcher::Provider> NewProvider(std::shared_ptr<client::Client> client,
                                                         core::Duration interval, StartHooks hooks,
                                                         core::Clock& clock = core::SystemClock());
inline std::shared_ptr<pipeline::watcher::Provider> NewProvider(std::shared_ptr<client::Client> client,
                                                                core::Duration interval,
                                                                core::Clock& clock = core::SystemClock()) {
  return NewProvider(std::move(client), interval, StartHooks{}, clock);
}

}  // namespace fernwick::pipeline::input::docker::watcher
