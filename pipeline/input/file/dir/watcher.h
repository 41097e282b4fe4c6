// The directory watcher: follows the log files under one root. Its task walks the root at once and then
// every walk interval; each matching file gets a pipeline of its own, built from the given builder with a
// FileInput over the file and named "file-<path>". A file that is no longer found is drained (read to its
// end through its open handle, its acknowledgements awaited), its pipeline closed and its handle released
// by a task of its own: however slowly the collector takes the events, walks keep their interval, so every
// file that stands in the directory for one interval is opened, and read to its end even when it is
// rotated away at once.
//
// One watcher may read its root's files in several ways, one route for each selector of its walk: a file
// goes through the route of the first selector that selects it (WalkerOptions), so no file of the root is
// read twice however the selectors overlap.
//
//   FW_ASSIGN_OR_RETURN(auto watcher, NewWatcher("logs", builder, "/var/log", "*.log", std::nullopt, ...));
//   instance.AddCloser(100, "logs:syslog", [watcher] { return watcher->DrainAndClose(); });
#pragma once

#include <atomic>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/clock.h"
#include "core/close_signal.h"
#include "core/log/log.h"
#include "core/metrics/metrics.h"
#include "core/regexp.h"
#include "core/task.h"
#include "pipeline/event_annotations.h"
#include "pipeline/event_fields.h"
#include "pipeline/input/file/db/ackdb.h"
#include "pipeline/input/file/dir/walker.h"
#include "pipeline/input/file/input/file_input.h"
#include "pipeline/pipe.h"
#include "pipeline/pipeline_builder.h"

namespace fernwick::pipeline::input::file::dir {

class Watcher final : public StreamCloser, private watcherReceiver {
 public:
  struct Settings {
    std::string name;
    core::Duration tailPolling{};
    core::Duration walkPolling{};
    int verboseLevel = 0;
    bool relativeFilePath = false;
    core::Duration ackWait{};
    int64_t bufferSize = 0;
    int64_t maxLineSize = 0;
    int64_t checksumSize = 0;
    // How long the bytes at the end of a file that no newline ends yet wait for the rest of their line
    // (see FileInput::HoldUnfinishedLines); zero hands them out at once.
    core::Duration unfinishedLineWait{};
  };

  // How the files one selector finds are read: the builder, fields and annotations of their pipelines.
  struct Route {
    PipelineBuilder builder;
    EventFields fields;
    EventAnnotations annotations;
  };

  Watcher(Settings settings, PipelineBuilder builder, WalkerOptions walker, std::shared_ptr<db::AckDB> ack_db,
          EventFields fields, EventAnnotations annotations, core::Clock& clock);
  // One route for each selector of `walker`, in the order of their indexes.
  Watcher(Settings settings, std::vector<Route> routes, WalkerOptions walker,
          std::shared_ptr<db::AckDB> ack_db, core::Clock& clock);
  // Closes without draining when neither close was called.
  ~Watcher() override;

  // Stops walking and asks every file's pipeline to close at once or after reading its file to its end; a
  // second call fails with "already closed". AwaitClosed waits for all of them, then closes the files.
  core::Error RequestClose(bool drain) override;
  void AwaitClosed() override;

  // Starts the monitor task, which walks at once.
  void Start();

  // The number of walks done and of files followed, for tests and reports.
  int64_t walks() const { return walks_.load(std::memory_order_acquire); }
  size_t followed() const { return followed_.load(std::memory_order_acquire); }

 private:
  struct watcherInput {
    std::shared_ptr<input::FileInput> input;
    std::unique_ptr<Pipeline> pipeline;
  };
  // A removed file being read to its end.
  struct Drain {
    FileID id;
    std::atomic<bool> done{false};
    core::Task task;
  };

  void Monitor();
  core::Error onAdded(const std::shared_ptr<File>& file, size_t selector) override;
  core::Error onRemoved(const std::shared_ptr<File>& file) override;
  // Joins the drains that are done (all of them with `all`, waiting for each).
  void ReapDrains(bool all);

  const Settings settings_;
  core::log::Logger log_;
  const std::vector<Route> routes_;
  const std::shared_ptr<db::AckDB> ackDB_;
  const std::string root_;
  core::Clock& clock_;
  core::metrics::Rate* metricsMonitoredFilesRate_;
  const size_t selectors_;  // of the walk
  walker walker_;
  // The monitor task's, and the closing task's once the monitor task has ended.
  std::unordered_map<FileID, watcherInput, FileIDHash> inputs_;
  std::list<Drain> drains_;
  std::vector<Pipeline*> closing_;  // asked to close, to be awaited
  bool awaited_ = false;
  std::atomic<int64_t> walks_{0};
  std::atomic<size_t> followed_{0};
  std::atomic<bool> closed_{false};
  core::CloseSignal chClose_;
  core::Task monitor_;  // last: joined before the rest goes
};

// Builds the watcher, logs "watching <root>/(glob = <glob>, match = <match>)" and starts its task. Never
// fails; the error is there for callers that treat every set-up step alike.
core::Result<std::shared_ptr<Watcher>> NewWatcher(
    std::string name, PipelineBuilder builder, std::string root, std::string glob,
    std::optional<core::Regexp> match, bool recursive, bool hardlinks, std::string hardlinksPath,
    core::Duration tailPolling, core::Duration walkPolling, std::shared_ptr<db::AckDB> ackDB,
    int verboseLevel, bool relativeFilePath, const EventFields& fields, EventAnnotations annotations,
    core::Duration ackWait, int64_t bufferSize, int64_t maxLineSize, int maxDepth, int64_t checksumSize,
    core::Clock& clock = core::SystemClock());

// NewWatcher with the walk given whole (for walks confined to their root).
std::shared_ptr<Watcher> StartWatcher(Watcher::Settings settings, PipelineBuilder builder, WalkerOptions walker,
                                      std::shared_ptr<db::AckDB> ackDB, const EventFields& fields,
                                      EventAnnotations annotations, core::Clock& clock = core::SystemClock());
// The same with one route for each selector of `walker`; logs the "watching" line of each selector.
std::shared_ptr<Watcher> StartWatcher(Watcher::Settings settings, std::vector<Watcher::Route> routes,
                                      WalkerOptions walker, std::shared_ptr<db::AckDB> ackDB,
                                      core::Clock& clock = core::SystemClock());

}  // namespace fernwick::pipeline::input::file::dir
