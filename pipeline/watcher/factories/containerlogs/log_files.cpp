#include "pipeline/watcher/factories/containerlogs/log_files.h"

#include "core/contract/contract.h"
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

core::Regexp DockerLogSiblings(std::string_view log_path) {
  return MustCompile("^" + core::QuoteMeta(log_path) + R"(((\.\d+)|(-[\d.\-]+))$)");
}

core::Regexp CrioLogSiblings(std::string_view log_dir) {
  return MustCompile("^" + core::QuoteMeta(log_dir) + R"(\/\d+\.log(\.\d+-\d+)?$)");
}

std::shared_ptr<Input> NewLogInput(std::string path, core::Regexp siblings, const LogInputSettings& settings,
                                   const EventFields& fields, EventAnnotations annotations) {
  return input::file::rotated::NewInput(
      std::move(path), std::move(siblings), /*ascendingOrder=*/true, settings.AckDB, fields,
      std::move(annotations), settings.VerboseLevel, settings.Polling, settings.Polling, settings.AckWait,
      settings.BufferSize, settings.MaxLineSize, settings.ChecksumSize, *settings.Clock);
}

}  // namespace fernwick::pipeline::watcher::factories::containerlogs
