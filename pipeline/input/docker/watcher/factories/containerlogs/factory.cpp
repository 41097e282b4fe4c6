#include "pipeline/input/docker/watcher/factories/containerlogs/factory.h"

#include "core/filepath/filepath.h"
#include "core/log/log.h"
#include "core/mutex.h"
#include "core/recent_keys.h"
#include "pipeline/input/docker/client/container_info.h"
#include "pipeline/input/docker/client/record_json.h"
#include "pipeline/input/docker/watcher/factories/containerlogs/held_logs.h"
#include "pipeline/pipes/docker_json_parser/docker_json_parser.h"
#include "pipeline/watcher/factories/containerlogs/log_files.h"
#include "pipeline/watcher/factories/containerlogs/log_pipeline.h"
#include "pipeline/watcher/live_handlers.h"

namespace fernwick::pipeline::input::docker::watcher::factories::containerlogs {

namespace chain = pipeline::watcher::factories::containerlogs;

namespace {

using client::ContainerInfo;
using pipeline::watcher::Handler;

constexpr std::string_view kJsonFileDriver = "json-file";

class Factory final : public pipeline::watcher::Factory {
 public:
  Factory(chain::ContainerLogSettings settings, core::Clock& clock, std::string default_log_driver)
      : s_(std::move(settings)),
        fields_(s_.fields.Clone()),
        clock_(clock),
        live_("docker_container_logs_handlers_rate"),
        removed_(std::make_shared<chain::RemovedLogs>("docker_container_logs_removed_before_read_counter")),
        held_(std::make_shared<HeldLogs>(s_.root, removed_, clock, std::move(default_log_driver))) {
    s_.Pipeline.Clock = &clock_;
  }

  std::string_view Name() const override { return "container_logs"; }

  void Anticipate(std::string_view key) override { held_->Hold(std::string(key)); }

  // A container's log is the same file whether it runs or not: its pipeline reads on through a stop and a
  // restart, where a new one would read again what is not acknowledged yet, once the old one closed.
  bool Keeps(const pipeline::watcher::ObservedObject& built_for,
             const pipeline::watcher::ObservedObject& now) const override {
    const auto* was = dynamic_cast<const ContainerInfo*>(&built_for);
    const auto* is = dynamic_cast<const ContainerInfo*>(&now);
    // A pipeline is built only once the container has started (its log exists from then on).
    return was != nullptr && is != nullptr && was->SameButRunState(*is) && was->Started == is->Started;
  }

  core::Result<std::unique_ptr<Handler>> Create(const pipeline::watcher::ObjectPtr& object) override {
    const auto* info = dynamic_cast<const ContainerInfo*>(object.get());
    if (info == nullptr) return core::Error("invalid type");
    core::log::Debug().Printf("need watcher {}", info->ID);
    // The id becomes a directory and a file name: it must be one path segment.
    FW_RETURN_IF_ERROR(client::CheckContainerID(info->ID));
    const std::string dir = held_->Dir(info->ID);

    const Definition& definition = info->GetConfiguration();
    if (definition.Logs.Disabled.value_or(false)) {
      core::log::Debug().Printf("disabled for {}", info->ID);
      (void)held_->Take(info->ID);
      return std::unique_ptr<Handler>();
    }
    // Other drivers keep the logs elsewhere (the journal, a remote service, a binary file) or nowhere.
    if (!info->LogDriver.empty() && info->LogDriver != kJsonFileDriver) {
      if (FirstUnreadable(info->ID)) {
        core::log::Warn().Printf(
            "container {} ({}) uses the {} log driver: its logs are not collected, only json-file logs "
            "are read",
            info->Name, info->ID, info->LogDriver);
      }
      (void)held_->Take(info->ID);
      return std::unique_ptr<Handler>();
    }

    const std::string log_file = held_->LogPath(info->ID);
    // The engine makes the log when it first starts the container; that start is reported as a change, and
    // builds the pipeline, which opens the log at once, however long its first read waits. A record older
    // than the start whose log is held leaves the log to the start's report.
    std::shared_ptr<file::File> held;
    if (info->Started || !info->IsStopped()) {
      held = held_->Take(info->ID);
    } else if (held_->Holds(info->ID)) {
      core::log::Debug().Printf("{} started since this record: its log waits for the report of its start",
                                info->ID);
      return std::unique_ptr<Handler>();
    }
    if (held == nullptr && held_->ReadBefore(info->ID) && !chain::Exists(log_file)) {
      core::log::Debug().Printf("the log of {} was read before it was removed", info->ID);
      return std::unique_ptr<Handler>();
    }
    if (held == nullptr) {
      if (removed_->Gone(info->ID, dir, log_file)) return std::unique_ptr<Handler>();
      if (!chain::Exists(log_file)) {
        if (info->Started) {
          // Its folder outlived the log, which went with the container all the same.
          removed_->Lost(info->ID, log_file);
          return std::unique_ptr<Handler>();
        }
        if (info->IsStopped()) {
          core::log::Debug().Printf("no log yet for {}", info->ID);
          return std::unique_ptr<Handler>();
        }
      }
    }

    chain::ContainerLogPipeline p =
        chain::NewContainerLogPipeline(s_, fields_, definition, info->Fields,
                                       pipes::docker_json_parser::NewJSONParserPipe, info->Path, dir, clock_);
    const chain::LogInputSettings input_settings = chain::LogInputSettingsOf(s_, clock_);
    // Without fields the input's events carry none; the override pipes above still expand with them.
    const EventFields no_fields;
    const bool no_fields_wanted = definition.Logs.InternalNoFields.value_or(false);
    std::shared_ptr<Input> input =
        chain::NewLogInput(log_file, chain::DockerLogSiblings(log_file), input_settings,
                           no_fields_wanted ? no_fields : p.fields, p.annotations, std::move(held));

    // No log is held for the container while its pipeline reads.
    held_->Reading(info->ID);
    core::Result<std::shared_ptr<Pipeline>> built =
        chain::BuildContainerLogPipeline(std::move(p.builder), std::move(input), clock_);
    if (!built.ok()) {
      held_->Done(info->ID);
      return built.error();
    }
    std::vector<std::shared_ptr<StreamCloser>> closers{std::move(*built)};
    return live_.Start(fmt::format("docker_container_logs({})", info->ID), std::move(closers),
                       [held = held_, id = info->ID] { held->Done(id); });
  }

 private:
  // Whether the container is not among those last warned about for their log driver; it is from now on.
  bool FirstUnreadable(const std::string& id) {
    core::MutexLock lock(unreadableMu_);
    return unreadable_.Add(id);
  }

  chain::ContainerLogSettings s_;
  const EventFields fields_;
  core::Clock& clock_;
  pipeline::watcher::LiveHandlers live_;
  core::Mutex unreadableMu_;
  // The containers whose logs are not json-file logs, so that this is said once however often one changes.
  // The oldest are forgotten past a bound, so that a host that makes and removes containers all day keeps
  // few.
  core::RecentKeys unreadable_ FW_GUARDED_BY(unreadableMu_){1024};
  const std::shared_ptr<chain::RemovedLogs> removed_;
  // Shared with the handlers, which may close after the factory is gone.
  const std::shared_ptr<HeldLogs> held_;
};

}  // namespace

core::Result<std::shared_ptr<pipeline::watcher::Factory>> NewFactory(chain::ContainerLogSettings settings,
                                                                     core::Clock& clock,
                                                                     std::string default_log_driver) {
  return std::shared_ptr<pipeline::watcher::Factory>(
      std::make_shared<Factory>(std::move(settings), clock, std::move(default_log_driver)));
}

}  // namespace fernwick::pipeline::input::docker::watcher::factories::containerlogs
