#include "pipeline/input/docker/watcher/factories/containerlogs/held_logs.h"

#include <cerrno>
#include <chrono>

#include "core/filepath/filepath.h"
#include "core/log/log.h"
#include "pipeline/input/docker/client/record_json.h"

namespace fernwick::pipeline::input::docker::watcher::factories::containerlogs {
namespace {

namespace chain = pipeline::watcher::factories::containerlogs;

// The one log driver whose files are read.
constexpr std::string_view kReadDriver = "json-file";

// Longer than an inspect may take with the shipped timeout (1m), then the watcher's turn at the report.
constexpr core::Duration kHeldAtMost = std::chrono::minutes(5);
// Late reports of a removed container come within a window or two; a busy host removes this many in far
// less.
constexpr size_t kReadKept = 1024;

}  // namespace

HeldLogs::HeldLogs(std::string root, std::shared_ptr<chain::RemovedLogs> removed, core::Clock& clock,
                   std::string default_driver)
    : root_(std::move(root)),
      defaultDriver_(std::move(default_driver)),
      removed_(std::move(removed)),
      clock_(clock),
      read_(kReadKept) {}

std::string HeldLogs::Dir(const std::string& id) const { return core::filepath::Join(root_, id); }

std::string HeldLogs::LogPath(const std::string& id) const {
  return core::filepath::Join(Dir(id), id + "-json.log");
}

void HeldLogs::Hold(const std::string& id) {
  // The id becomes a directory and a file name: only a full id is one path segment.
  if (!client::IsContainerID(id)) return;
  core::MutexLock lock(mu_);
  Expire();
  if (held_.contains(id) || reading_.contains(id)) return;
  const std::string path = LogPath(id);
  // Below the root at every step: a link the container's directory holds leads nowhere else.
  core::Result<std::shared_ptr<file::File>> log = file::NewFileBeneath(root_, path);
  if (log.ok()) {
    held_.emplace(id, Held{std::move(*log), clock_.Monotonic()});
    return;
  }
  if (log.error().sys_errno() != ENOENT) {
    core::log::Debug().Printf("cannot hold the log of started container {}. {}", id, log.error());
    return;
  }
  // No log: another log driver (its directory is there, and its record, read next, tells), or the container
  // is gone already with its log and record. Then nothing tells its driver: a json-file log, the only kind
  // read, is lost unless the engine writes another kind when a container names none.
  if (read_.Contains(id)) return;
  if (!defaultDriver_.empty() && defaultDriver_ != kReadDriver) {
    if (!chain::Exists(path) && !chain::Exists(Dir(id))) {
      core::log::Debug().Printf("started container {} is gone, and with it what its log driver was; the "
                                "engine's default is {}, whose logs are not read",
                                id, defaultDriver_);
    }
    return;
  }
  (void)removed_->Gone(id, Dir(id), path);
}

bool HeldLogs::Holds(const std::string& id) {
  core::MutexLock lock(mu_);
  return held_.contains(id);
}

std::shared_ptr<file::File> HeldLogs::Take(const std::string& id) {
  core::MutexLock lock(mu_);
  Expire();
  auto it = held_.find(id);
  if (it == held_.end()) return nullptr;
  std::shared_ptr<file::File> log = std::move(it->second.log);
  held_.erase(it);
  return log;
}

void HeldLogs::Reading(const std::string& id) {
  core::MutexLock lock(mu_);
  reading_[id]++;
}

void HeldLogs::Done(const std::string& id) {
  core::MutexLock lock(mu_);
  auto it = reading_.find(id);
  if (it == reading_.end() || --it->second > 0) return;
  reading_.erase(it);
  read_.Add(id);
}

bool HeldLogs::ReadBefore(const std::string& id) {
  core::MutexLock lock(mu_);
  return read_.Contains(id);
}

void HeldLogs::Expire() {
  const core::Duration now = clock_.Monotonic();
  for (auto it = held_.begin(); it != held_.end();) {
    if (now - it->second.since < kHeldAtMost) {
      ++it;
      continue;
    }
    // Its report never built a pipeline; if the container is gone, what the log held is lost.
    (void)removed_->Gone(it->first, Dir(it->first), LogPath(it->first));
    it = held_.erase(it);
  }
}

}  // namespace fernwick::pipeline::input::docker::watcher::factories::containerlogs
