// The input of one container's log: the file the runtime writes and the siblings its rotation leaves in the
// same directory, read by the rotated file input in ascending order of their paths (the log itself last),
// each file from its own stored position, so that lines written just before a rotation are not lost.
//
//   auto in = NewLogInput(dir + "/" + id + "-json.log", DockerLogSiblings(dir + "/" + id + "-json.log"),
//                         settings, fields, annotations);
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/metrics/metrics.h"
#include "core/mutex.h"
#include "core/recent_keys.h"
#include "core/regexp.h"
#include "pipeline/event_annotations.h"
#include "pipeline/event_fields.h"
#include "pipeline/input/file/db/ackdb.h"
#include "pipeline/input/file/file.h"
#include "pipeline/pipe.h"

namespace fernwick::pipeline::watcher::factories::containerlogs {

// What the container-log inputs of a node share (the input.files section).
struct LogInputSettings {
  std::shared_ptr<input::file::db::AckDB> AckDB;
  core::Duration Polling{};  // of the input and of every file it reads
  core::Duration AckWait{};  // how long closing waits for the last acknowledgement
  int VerboseLevel = 0;
  int64_t BufferSize = 0;
  int64_t MaxLineSize = 0;
  int64_t ChecksumSize = 0;
  core::Clock* Clock = &core::SystemClock();
};

// Siblings of a Docker json-file log: its path followed by a dot and digits (<id>-json.log.1, the driver's
// rotation) or by a dash and a run of digits, dots and dashes.
core::Regexp DockerLogSiblings(std::string_view log_path);

// Siblings of a CRI-O container log <dir>/<restarts>.log: its rotations <restarts>.log.<date>-<time>, and the
// log of the start before, <restarts - 1>.log, with its rotations. The directory holds one log per start of
// the container. The pipeline of a start reads on what the one before left unread (it is closed when the
// pod shows the restart, which may come before it read the last lines); it never reads the next start's
// log, which the next pipeline reads: the first lines of it would be shipped twice.
core::Regexp CrioLogSiblings(std::string_view log_dir, int64_t restarts);

// Whether `path` is there (a path that cannot be looked at counts as there).
bool Exists(const std::string& path);

// Container logs that were removed before they could be read, their lines lost: each container's is
// counted in a counter and warned about once. A log is found removed when the directory that holds it is
// gone (a container that has not run yet has its directory, only no log). How many lines it held is not
// known: it was never opened.
class RemovedLogs {
 public:
  explicit RemovedLogs(std::string_view counter_name);
  // Whether the log `path` is gone with its directory `dir`; if so, counts it and warns, the first time for
  // this container.
  bool Gone(std::string_view container, const std::string& dir, const std::string& path);
  // Counts the log `path` as lost and warns, the first time for this container.
  void Lost(std::string_view container, const std::string& path);

 private:
  core::metrics::Counter* const counter_;
  core::Mutex mu_;
  // Warnings are given once for each of the containers met last: a container is removed once.
  core::RecentKeys warned_ FW_GUARDED_BY(mu_){256};
};

// The files are opened when the pipeline is built (the input's Initialize), so that a log removed before
// the pipeline's first read is still read; `opened` (may be null), the log opened before, is read as one
// of them, also when its path is gone by then. Every file's input gets its own copy of `fields`.
std::shared_ptr<Input> NewLogInput(std::string path, core::Regexp siblings, const LogInputSettings& settings,
                                   const EventFields& fields, EventAnnotations annotations,
                                   std::shared_ptr<input::file::File> opened = nullptr);

}  // namespace fernwick::pipeline::watcher::factories::containerlogs
