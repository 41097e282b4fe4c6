#include "pipeline/input/docker/watcher/factories/procstats/factory.h"

#include "core/log/log.h"
#include "core/strings.h"
#include "pipeline/input/docker/client/container_info.h"
#include "pipeline/input/docker/watcher/factories/stats_pipeline.h"

namespace fernwick::pipeline::input::docker::watcher::factories::procstats {
namespace {

using client::ContainerInfo;

class Factory final : public pipeline::watcher::Factory {
 public:
  Factory(std::shared_ptr<MetadataMap> metadata, std::string defaultOutput, std::string defaultIndex,
          std::string defaultSource)
      : metadata_(std::move(metadata)),
        defaultOutput_(std::move(defaultOutput)),
        defaultIndex_(std::move(defaultIndex)),
        defaultSource_(std::move(defaultSource)) {}

  std::string_view Name() const override { return "procstats"; }

  core::Result<std::unique_ptr<pipeline::watcher::Handler>> Create(const pipeline::watcher::ObjectPtr& object) override {
    const auto* info = dynamic_cast<const ContainerInfo*>(object.get());
    if (info == nullptr) return core::Error("invalid type");
    if (!IsRunning(*info)) return std::unique_ptr<pipeline::watcher::Handler>();
    const DefinitionStats& section = info->GetConfiguration().ProcStats;
    if (section.Disabled.value_or(false)) {
      core::log::Debug().Printf("disabled for {}", info->ID);
      return std::unique_ptr<pipeline::watcher::Handler>();
    }
    auto value = std::make_shared<MetadataValue>();
    value->Annotations = section.AsEventAnnotations();
    value->Annotations.Output = section.Output ? *section.Output : defaultOutput_;
    if (value->Annotations.Source.empty()) value->Annotations.Source = defaultSource_;
    if (value->Annotations.Index.empty()) value->Annotations.Index = defaultIndex_;
    value->DevNull = core::EqualFoldAscii(value->Annotations.Output, "devnull");
    value->Fields = info->Fields.Clone();
    metadata_->Add(info->ID, std::move(value));
    live_.Up();
    return std::unique_ptr<pipeline::watcher::Handler>(
        std::make_unique<Handler>(std::vector<std::string>{info->ID}, metadata_, live_.DownOnClose()));
  }

 private:
  const std::shared_ptr<MetadataMap> metadata_;
  const std::string defaultOutput_;
  const std::string defaultIndex_;
  const std::string defaultSource_;
  const LiveHandlers live_{"docker_container_stats_handlers_rate"};
};

}  // namespace

core::Result<FactoryAndPipe> NewFactory(std::optional<core::Regexp> filter, std::string defaultOutput,
                                        std::string defaultIndex, std::string defaultSource) {
  auto metadata = std::make_shared<MetadataMap>();
  const bool devnull = core::EqualFoldAscii(defaultOutput, "devnull");
  FactoryAndPipe out;
  out.factory = std::make_shared<Factory>(metadata, std::move(defaultOutput), std::move(defaultIndex),
                                          std::move(defaultSource));
  out.pipe = std::make_shared<EnrichPipe>(devnull, std::move(metadata), std::move(filter));
  return out;
}

}  // namespace fernwick::pipeline::input::docker::watcher::factories::procstats
