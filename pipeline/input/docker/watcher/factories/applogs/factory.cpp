/*
 * Turns the volume entries of a container's labels into directory watchers. Create passes each
 * entry to setupEntry, which finds the mount it names and the directory below the root, and a
 * VolumeReaders local to the call collects the admitted ones. Watchers start only once all entries
 * are in, and go into one handler; with nothing to watch the result is a null handler, not an
 * error. The settings and base fields serve every container, so each entry works on its own copies
 * of the builder and the fields.
 */
#include "pipeline/input/docker/watcher/factories/applogs/factory.h"

#include <vector>

#include "core/filepath/filepath.h"
#include "core/log/log.h"
#include "pipeline/input/docker/client/container_info.h"
#include "pipeline/input/file/dir/walker.h"
#include "pipeline/watcher/factories/applogs/volume.h"
#include "pipeline/watcher/live_handlers.h"

namespace fernwick::pipeline::input::docker::watcher::factories::applogs {

using pipeline::watcher::factories::applogs::AppLogSettings;

namespace {

namespace volume = pipeline::watcher::factories::applogs;

using client::ContainerInfo;
using pipeline::watcher::Handler;

class Factory final : public pipeline::watcher::Factory {
 public:
  Factory(AppLogSettings settings, core::Clock& clock)
      : s_(std::move(settings)),
        fields_(s_.fields.Clone()),
        clock_(clock),
        live_("docker_app_logs_handlers_rate") {}

  std::string_view Name() const override { return "app_logs"; }

  // The volumes are the same whether the container runs or not: their watchers read on through a stop and
  // a restart.
  bool Keeps(const pipeline::watcher::ObservedObject& built_for,
             const pipeline::watcher::ObservedObject& now) const override {
    // The pointer form of dynamic_cast gives null for another type, which ends in false here
    // rather than in an exception.
    const auto* was = dynamic_cast<const ContainerInfo*>(&built_for);
    const auto* is = dynamic_cast<const ContainerInfo*>(&now);
    // Mounts count as well because setupEntry takes the directories from them: watchers built for
    // an old source would follow the wrong place.
    return was != nullptr && is != nullptr && was->SameButRunState(*is) && was->Mounts == is->Mounts;
  }

  core::Result<std::unique_ptr<Handler>> Create(const pipeline::watcher::ObjectPtr& object) override {
    // A null object gives null here too, so it gets the same error as one of another type.
    const auto* info = dynamic_cast<const ContainerInfo*>(object.get());
    if (info == nullptr) return core::Error("invalid type");
    const Definition& definition = info->GetConfiguration();
    if (definition.Volume.empty()) return std::unique_ptr<Handler>();
    core::log::Debug().Printf("found {} app logs configurations for {}", definition.Volume.size(), info->ID);
    const std::string what = "container " + info->Name;
    volume::VolumeReaders readers(s_);
    for (const volume::VolumeEntry& entry : volume::EntriesToRead(definition.Volume, info->ID, what)) {
      setupEntry(*info, entry, readers);
    }
    readers.WarnIfLeftOut(what);
    std::vector<std::shared_ptr<StreamCloser>> watchers = readers.Start(clock_);
    // Reached when every entry was skipped, such as a single one naming "Data" where the mount is
    // "data".
    if (watchers.empty()) return std::unique_ptr<Handler>();
    return live_.Start(fmt::format("docker_app_logs({})", info->ID), std::move(watchers));
  }

 private:
  // The entry's reading of its volume joins `readers`, unless the volume is not mounted or another entry
  // reads it so already.
  void setupEntry(const ContainerInfo& info, const volume::VolumeEntry& entry,
                  volume::VolumeReaders& readers) {
    const DefinitionApplicationLogs& logs = *entry.logs;
    const std::string& name = *logs.Name;
    core::log::Debug().Printf("need watcher {}", info.ID);

    const client::MountInfo* mount = nullptr;
    for (const client::MountInfo& m : info.Mounts) {
      if (m.Name == name) {
        mount = &m;
        break;
      }
    }
    if (mount == nullptr) {
      core::log::Warn().Printf("volume is not attached with name {} to container {}", name, info.ID);
      return;
    }
    // With root "/host" and source "/volumes/data/_data" this is "/host/volumes/data/_data".
    const std::string volume_dir = core::filepath::Join(s_.root, mount->Source);
    // The mount's path comes from the daemon's record; joined to the root it must stay below it.
    if (!s_.root.empty() && !file::dir::RelativePath(s_.root, volume_dir)) {
      core::log::Warn().Printf("volume {} of container {} is at {}, outside of {}", name, info.ID, mount->Source,
                               s_.root);
      return;
    }
    // Asked before anything is built, so a refused entry costs no pipeline and only admitted ones
    // reach Add.
    if (!readers.Admit(volume_dir, entry.name, logs)) return;

    EventFields fields = fields_.Clone();
    fields.Merge(info.Fields);
    EventAnnotations annotations = volume::VolumeAnnotations(s_, logs, fields);

    PipelineBuilder builder = s_.pipelineBuilder;
    // The output is settled before the next line and addPipes, since both choose by the output the
    // builder has.
    if (logs.Output) builder = builder.SetOutputBuilder(s_.outputFactory->Get(*logs.Output));
    if (!builder.IsOutputDevNull()) builder = addPipes(std::move(builder), info, logs, volume_dir, fields);
    // The fields are moved only now, as addPipes may have put volume_name into them.
    readers.Add(volume_dir, logs, std::move(builder), std::move(fields), std::move(annotations));
  }

  // The pipes of an entry whose events go somewhere; `fields` gain volume_name when the source pipe is not
  // used.
  PipelineBuilder addPipes(PipelineBuilder b, const ContainerInfo& info, const DefinitionApplicationLogs& logs,
                           const std::string& volume_dir, EventFields& fields) {
    const std::string& name = *logs.Name;
    if (b.GetOutputName() == "splunk") {
      b = volume::AddSourcePipe(s_, std::move(b), volume_dir, name);
    } else {
      // Replaces a volume_name that the container's own fields brought. The output name is
      // compared whole, so "splunk::other" comes here too.
      fields.V.insert_or_assign("volume_name", name);
    }
    return volume::AddVolumePipes(s_, std::move(b), logs, "container", info.ID, clock_);
  }

  // Declared before fields_, which is cloned from it during construction.
  AppLogSettings s_;
  const EventFields fields_;
  // Kept by reference and handed on to the watchers and pipes, so the clock must outlive the
  // factory.
  core::Clock& clock_;
  pipeline::watcher::LiveHandlers live_;
};

}  // namespace

core::Result<std::shared_ptr<pipeline::watcher::Factory>> NewFactory(AppLogSettings settings,
                                                                     core::Clock& clock) {
  return std::shared_ptr<pipeline::watcher::Factory>(std::make_shared<Factory>(std::move(settings), clock));
}

}  // namespace fernwick::pipeline::input::docker::watcher::factories::applogs
