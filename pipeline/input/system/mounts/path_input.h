// The mount usage input: every interval, how full the file system that holds one path is (size, free and
// available bytes, inodes), as one metrics event. A path that cannot be measured gives a warning and no
// event, every interval until it can.
#pragma once

#include <memory>
#include <string>

#include "core/clock.h"
#include "core/result.h"
#include "pipeline/event_annotations.h"
#include "pipeline/event_fields.h"
#include "pipeline/pipe.h"

namespace fernwick::pipeline::input::system::mounts {

// Metrics prefix+"total", "free", "avail", "inodes", "inodesFree". An empty Source becomes the path, an
// empty Type "mount_usage". Never fails.
core::Result<std::shared_ptr<Input>> NewPathInput(EventAnnotations annotations, core::Duration interval,
                                                  const EventFields& fields, std::string path,
                                                  std::string prefix,
                                                  core::Clock& clock = core::SystemClock());

}  // namespace fernwick::pipeline::input::system::mounts
