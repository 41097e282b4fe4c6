/*
 * Builds the input for one container's log and its rotated siblings, and accounts for logs removed
 * unread. The sibling patterns quote the path and are anchored at both ends, so nothing outside
 * the runtime's naming scheme is picked up. NewLogInput hands path, pattern and settings to the
 * rotated file input.
 */
#include "pipeline/watcher/factories/containerlogs/log_files.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>

#include "core/contract/contract.h"
#include "core/log/log.h"
#include "pipeline/input/file/rotated/rotated.h"

namespace fernwick::pipeline::watcher::factories::containerlogs {
namespace {

// The patterns quote every outside text, so they always compile.
core::Regexp MustCompile(const std::string& pattern) {
  core::Result<core::Regexp> re = core::Regexp::Compile(pattern);
  core::contract::True(re.ok());
  return std::move(*re);
}

}  // namespace

bool Exists(const std::string& path) {
  struct stat status;
  // Only ENOENT means absent; errno is looked at only after stat has failed.
  return ::stat(path.c_str(), &status) == 0 || errno != ENOENT;
}

RemovedLogs::RemovedLogs(std::string_view counter_name) : counter_(core::metrics::GetCounter(counter_name)) {}

// Returns true on repeated calls too; only the count and the warning are limited to the first.
bool RemovedLogs::Gone(std::string_view container, const std::string& dir, const std::string& path) {
  if (Exists(path) || Exists(dir)) return false;
  Lost(container, path);
  return true;
}

void RemovedLogs::Lost(std::string_view container, const std::string& path) {
  {
    // The lock covers just the key lookup, so counting and logging happen outside it.
    core::MutexLock lock(mu_);
    if (!warned_.Add(container)) return;
  }
  counter_->Increment();
  core::log::Warn().Printf(
      "the log of container {} was removed before it could be read, its lines are lost ({})", container,
      path);
}

core::Regexp DockerLogSiblings(std::string_view log_path) {
  // A suffix is required, so the log itself doesn't match: "abc-json.log.12" does,
  // "abc-json.log.1.gz" doesn't.
  return MustCompile("^" + core::QuoteMeta(log_path) + R"(((\.\d+)|(-[\d.\-]+))$)");
}

core::Regexp CrioLogSiblings(std::string_view log_dir, int64_t restarts) {
  // Two restarts give "(1|2)", none gives "0", as no earlier start exists.
  const std::string starts =
      restarts > 0 ? fmt::format("({}|{})", restarts - 1, restarts) : std::to_string(restarts);
  return MustCompile("^" + core::QuoteMeta(log_dir) + R"(\/)" + starts + R"(\.log(\.\d+-\d+)?$)");
}

std::shared_ptr<Input> NewLogInput(std::string path, core::Regexp siblings, const LogInputSettings& settings,
                                   const EventFields& fields, EventAnnotations annotations,
                                   std::shared_ptr<input::file::File> opened) {
  std::shared_ptr<input::file::rotated::rotateFileInput> in = input::file::rotated::NewInput(
      std::move(path), std::move(siblings), /*ascendingOrder=*/true, settings.AckDB, fields,
      std::move(annotations), settings.VerboseLevel, settings.Polling, settings.Polling, settings.AckWait,
      settings.BufferSize, settings.MaxLineSize, settings.ChecksumSize, *settings.Clock);
  in->Adopt(std::move(opened));
  return in;
}

}  // namespace fernwick::pipeline::watcher::factories::containerlogs
