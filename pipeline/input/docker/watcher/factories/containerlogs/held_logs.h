// Container logs opened the moment their container started, before the engine answered the inspect that
// reports it: the engine deletes a container's log with the container (docker run --rm, docker rm -f), under
// load before it answers, and a log is readable after that only through a handle opened before. The log's
// pipeline, once built, reads through the handle kept here.
//
//   HeldLogs held(root, clock);
//   held.Hold(id, removed);          // an event says the container started
//   ... std::shared_ptr<File> log = held.Take(id);   // building its pipeline
//
// A log is not held while a pipeline of its container reads it. One that no pipeline took is closed after
// a while (an inspect answers or fails long before); if its container is gone then, its lines are lost and
// counted so.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "core/clock.h"
#include "core/mutex.h"
#include "core/recent_keys.h"
#include "pipeline/input/file/file.h"
#include "pipeline/watcher/factories/containerlogs/log_files.h"

namespace fernwick::pipeline::input::docker::watcher::factories::containerlogs {

class HeldLogs {
 public:
  // The logs are <root>/<id>/<id>-json.log; one lost is counted and warned about in `removed`.
  // `default_driver`: the engine's log driver of containers that name none, empty when not known.
  HeldLogs(std::string root,
           std::shared_ptr<pipeline::watcher::factories::containerlogs::RemovedLogs> removed,
           core::Clock& clock, std::string default_driver = "");

  // The path of container `id`'s log, and of its directory.
  std::string LogPath(const std::string& id) const;
  std::string Dir(const std::string& id) const;

  // Opens and keeps the log of the container with the full id `id`, unless one is kept or a pipeline reads
  // it. A log that is gone with its container's directory is lost, unless the engine's default driver
  // writes no file it reads: nothing else tells what the container's was.
  void Hold(const std::string& id);
  // Whether a log is kept for the container.
  bool Holds(const std::string& id);
  // The log kept for the container, no longer kept; null when none is.
  std::shared_ptr<file::File> Take(const std::string& id);
  // A pipeline reads the container's log from now on; until its Done.
  void Reading(const std::string& id);
  void Done(const std::string& id);
  // Whether a pipeline read the container's log to its end not long ago: a report of the container that
  // comes after the one that removed it (inspected just before the engine removed it) finds the log gone,
  // and nothing is lost.
  bool ReadBefore(const std::string& id);

 private:
  struct Held {
    std::shared_ptr<file::File> log;
    core::Duration since;  // the clock's monotonic time when it was opened
  };
  // Closes the logs kept longer than they may wait for their pipeline.
  void Expire() FW_REQUIRES(mu_);

  const std::string root_;
  const std::string defaultDriver_;
  const std::shared_ptr<pipeline::watcher::factories::containerlogs::RemovedLogs> removed_;
  core::Clock& clock_;
  core::Mutex mu_;
  std::map<std::string, Held> held_ FW_GUARDED_BY(mu_);
  std::map<std::string, int> reading_ FW_GUARDED_BY(mu_);  // pipelines reading, by container
  core::RecentKeys read_ FW_GUARDED_BY(mu_);               // the last kReadKept read
};

}  // namespace fernwick::pipeline::input::docker::watcher::factories::containerlogs
