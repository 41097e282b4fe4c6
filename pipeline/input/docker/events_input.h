// The Docker events input: every event of the Docker daemon (container, image, network, volume, daemon) as
// one event, its message the daemon's own JSON record (event_record.h).
//
//   FW_ASSIGN_OR_RETURN(std::shared_ptr<pipeline::Input> in,
//                       NewDockerEventsInput("", "docker_events", "", host, "", fields, client, 8s, db));
//
// The input reads the daemon's event stream one window at a time (since the last event read, until now plus
// the window) and opens the next window as soon as the daemon ends the body. The position of the last
// delivered event (its time and the SHA-256 of its line) is kept in the state-database table
// "docker_events":
//
//   key (byte) | value cell        | meaning
//   1          | int64             | time of the last acknowledged event, Unix nanoseconds
//   2          | bytes (32)        | SHA-256 of its line, line break included
//
// Events the daemon sends again (the stream's "since" counts in whole seconds, and a restart resumes at the
// stored position) are skipped: those before the last position, and the one at it.
//
// Next blocks on the stream; Close stops a blocked read at once, and the next Next releases the stream.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "core/clock.h"
#include "core/database/db.h"
#include "core/result.h"
#include "pipeline/event_fields.h"
#include "pipeline/input/docker/client/client.h"
#include "pipeline/pipe.h"

namespace fernwick::pipeline::input::docker {

inline constexpr std::string_view kDockerEventsTable = "docker_events";
inline constexpr uint8_t tableKeyDockerEventsAckTimestamp = 1;
inline constexpr uint8_t tableKeyDockerEventsAckSha = 2;

// The longest line of the event stream kept when no bound is set; a longer one is skipped with a warning.
inline constexpr size_t kDefaultMaxEventLine = 1 << 20;

// interval: the window of one stream request. max_line: the longest event line (with its "\n") delivered,
// 0 for kDefaultMaxEventLine. An empty source becomes "/docker". Fails only when the table cannot be
// opened, not even after moving a damaged one aside.
core::Result<std::shared_ptr<pipeline::Input>> NewDockerEventsInput(
    std::string source, std::string sourcetype, std::string index, std::string host, std::string output,
    const EventFields& fields, std::shared_ptr<client::Client> client, core::Duration interval,
    core::database::DB& db, size_t max_line = 0, core::Clock& clock = core::SystemClock());

}  // namespace fernwick::pipeline::input::docker
