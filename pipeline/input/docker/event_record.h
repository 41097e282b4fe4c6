// One line of the Docker daemon's event stream ("/events") turned into what the events input sends: its
// time, its message and its position (the SHA-256 of the line as read, and its time).
//
// The message is the daemon's JSON object without "time" and "timeNano", its members sorted by name in
// byte order, every value in compact form as the daemon wrote it, and "<", ">" and "&" inside strings
// written as \u003c, \u003e and \u0026. Actor.Attributes, which carry every label of the container (or
// image, ...) the event is about, add no more to a message than a container's labels add to its events
// (kMaxLabelBytes): the smallest are kept first, so that the daemon's own (name, image, exitCode) stay and
// a bulky label goes.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/result.h"

namespace fernwick::pipeline::input::docker {

// The position of one event.
struct dockerEventAckRecord {
  std::array<uint8_t, 32> sha{};  // SHA-256 of the line, line break included
  int64_t timestamp = 0;          // Unix nanoseconds

  bool Equals(const dockerEventAckRecord& other) const {
    return sha == other.sha && timestamp == other.timestamp;
  }
};

struct DockerEventRecord {
  core::Time time;
  std::string message;
  dockerEventAckRecord ack;
  std::vector<std::string> cut;  // the names of the attributes left out
  std::string actor;             // what the event is about: "container web (0123456789ab)"
  std::string actor_id;          // Actor.ID
};

// Turns `line` (as read, with its "\n") into an event record; `now` is the time of a line without a usable
// "timeNano". Fails when the line is not one JSON object.
core::Result<DockerEventRecord> ParseDockerEvent(std::string_view line, core::Time now);

}  // namespace fernwick::pipeline::input::docker
