/*
 * Links the container watcher to the process-statistics pipeline through one shared map.
 * NewFactory makes the map and gives it to both sides: Create writes an entry for a running
 * container whose settings do not disable it, and the pipe looks entries up as process events
 * pass. Create starts no pipeline; its handler merely holds the entry and removes it on close. The
 * defaults serve twice, for routing an entry leaves unset and for processes without an entry.
 */
#include "pipeline/input/docker/watcher/factories/procstats/factory.h"

#include "core/log/log.h"
#include "core/strings.h"
#include "pipeline/input/docker/client/container_info.h"
#include "pipeline/input/docker/watcher/factories/stats_factory.h"
#include "pipeline/watcher/live_handlers.h"

namespace fernwick::pipeline::input::docker::watcher::factories::procstats {
namespace {

using client::ContainerInfo;

bool IsDevNull(const std::string& output) { return core::EqualFoldAscii(output, "devnull"); }

class Factory final : public pipeline::watcher::Factory {
 public:
  Factory(std::shared_ptr<MetadataMap> metadata, ProcessDefaults defaults)
      : metadata_(std::move(metadata)), defaults_(std::move(defaults)) {}

  std::string_view Name() const override { return "procstats"; }

  core::Result<std::unique_ptr<pipeline::watcher::Handler>> Create(
      const pipeline::watcher::ObjectPtr& object) override {
    const auto* info = dynamic_cast<const ContainerInfo*>(object.get());
    if (info == nullptr) return core::Error("invalid type");
    if (!IsRunning(*info)) return std::unique_ptr<pipeline::watcher::Handler>();
    const DefinitionStats& section = info->GetConfiguration().ProcStats;
    if (section.Disabled.value_or(false)) {
      core::log::Debug().Printf("disabled for {}", info->ID);
      return std::unique_ptr<pipeline::watcher::Handler>();
    }
    // The value is complete before it is stored, so the pipe finds either no entry or a finished
    // one, never a half-filled one.
    metadata_->Add(info->ID, NewMetadataValue(section, info->Fields, defaults_));
    // What live_.Up() returns becomes the handler's OnClose and so runs after the entry is
    // removed.
    return std::unique_ptr<pipeline::watcher::Handler>(
        std::make_unique<Handler>(std::vector<std::string>{info->ID}, metadata_, live_.Up()));
  }

 private:
  const std::shared_ptr<MetadataMap> metadata_;
  const ProcessDefaults defaults_;
  const pipeline::watcher::LiveHandlers live_{"docker_container_stats_handlers_rate"};
};

}  // namespace

std::shared_ptr<const MetadataValue> NewMetadataValue(const DefinitionStats& section,
                                                      const EventFields& fields,
                                                      const ProcessDefaults& defaults) {
  auto value = std::make_shared<MetadataValue>();
  value->Annotations = section.AsEventAnnotations();
  // Output is judged by whether it is set, so an output set to an empty text is kept, while an
  // empty source or index below counts as unset.
  value->Annotations.Output = section.Output ? *section.Output : defaults.output;
  if (value->Annotations.Source.empty()) value->Annotations.Source = defaults.source;
  if (value->Annotations.Index.empty()) value->Annotations.Index = defaults.index;
  // This has to follow the choice of the output, so that a discarding default also marks a
  // container that sets no output.
  value->DevNull = IsDevNull(value->Annotations.Output);
  value->Fields = fields.Clone();
  return value;
}

std::shared_ptr<EnrichPipe> NewEnrichPipe(std::optional<core::Regexp> filter, const ProcessDefaults& defaults,
                                          std::shared_ptr<const MetadataMap> metadata) {
  return std::make_shared<EnrichPipe>(IsDevNull(defaults.output), std::move(metadata), std::move(filter));
}

core::Result<FactoryAndPipe> NewFactory(std::optional<core::Regexp> filter, std::string defaultOutput,
                                        std::string defaultIndex, std::string defaultSource) {
  auto metadata = std::make_shared<MetadataMap>();
  ProcessDefaults defaults{std::move(defaultOutput), std::move(defaultIndex), std::move(defaultSource)};
  FactoryAndPipe out;
  // The pipe is made first because it needs the defaults and a copy of the map pointer, both of
  // which the next statement moves away.
  out.pipe = NewEnrichPipe(std::move(filter), defaults, metadata);
  out.factory = std::make_shared<Factory>(std::move(metadata), std::move(defaults));
  return out;
}

}  // namespace fernwick::pipeline::input::docker::watcher::factories::procstats
