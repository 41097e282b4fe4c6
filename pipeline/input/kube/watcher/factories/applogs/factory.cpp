/*
 * Turns the volume entries of a pod into one handler that reads log files from the volumes'
 * directories on the node. For each entry, setup locates the directory, asks the shared readers to
 * admit it, and adds a pipeline with its fields and annotations; nothing runs until Create starts
 * the readers together. An entry whose volume cannot be located is skipped and does not cost the
 * pod its other entries. When nothing is left to read, Create returns a null handler without an
 * error.
 */
#include "pipeline/input/kube/watcher/factories/applogs/factory.h"

#include <algorithm>
#include <filesystem>
#include <vector>

#include "core/duration.h"
#include "core/filepath/filepath.h"
#include "core/log/log.h"
#include "pipeline/input/file/file.h"
#include "pipeline/input/kube/client/http/rest_path.h"
#include "pipeline/input/kube/client/pod_info.h"
#include "pipeline/watcher/factories/applogs/volume.h"
#include "pipeline/watcher/live_handlers.h"

namespace fernwick::pipeline::input::kube::watcher::factories::applogs {
namespace {

namespace fs = std::filesystem;
namespace volume = pipeline::watcher::factories::applogs;
using client::PodInfo;
using client::VolumeInfo;
using pipeline::watcher::Handler;

// The directory of the claim's bound volume: a directory named `pv` two levels below `search` (a plugin's
// directory, then its volumes), first in lexical order; links to directories are not entered.
std::optional<std::string> FindClaimDirectory(const std::string& search, const std::string& pv) {
  std::error_code ec;
  std::vector<fs::path> plugins;
  // The error-code forms keep a missing or unreadable directory from throwing: the loop ends, and
  // whatever was listed until then is searched.
  for (fs::directory_iterator it(search, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->symlink_status(ec).type() == fs::file_type::directory) plugins.push_back(it->path());
  }
  // Directory iteration has no fixed order, so sorting is what makes the choice repeatable: with
  // pv-1 under both kubernetes.io~csi and kubernetes.io~nfs, the csi one wins on each call.
  std::sort(plugins.begin(), plugins.end());
  for (const fs::path& plugin : plugins) {
    const fs::path candidate = plugin / pv;
    // Just this one path is tried per plugin, so a directory of the same name further down is not
    // found. A plugin without it reports "not found" and the search goes on.
    if (fs::symlink_status(candidate, ec).type() == fs::file_type::directory) return candidate.string();
  }
  return std::nullopt;
}

class Factory final : public pipeline::watcher::Factory {
 public:
  // The caching client is made once, so claim lookups for different pods share its cache. Settings
  // without a client leave it null, which volumeDirectory allows for.
  Factory(FactorySettings settings, core::Clock& clock)
      : s_(std::move(settings)),
        kubeClient_(s_.kubeClient ? s_.kubeClient->WithCache() : nullptr),
        fields_(s_.fields.Clone()),
        clock_(clock),
        live_("kube_app_logs_handlers_rate") {}

  std::string_view Name() const override { return "app_logs"; }

  core::Result<std::unique_ptr<Handler>> Create(const pipeline::watcher::ObjectPtr& object) override {
    // A null object fails the cast as well and gets the same error as an object of another type.
    const auto* pod = dynamic_cast<const PodInfo*>(object.get());
    if (pod == nullptr) return core::Error("invalid type for app logs factory");
    // at() throws on a missing key, so this relies on the configuration holding an entry under the
    // empty name even for a pod without annotations.
    const auto& volumes = pod->GetConfiguration().at("").Volume;
    if (volumes.empty()) {
      core::log::Debug().Printf("no volume configurations for pod {}", pod->ID);
      return std::unique_ptr<Handler>();
    }
    core::log::Debug().Printf("found {} app logs configurations for {}", volumes.size(), pod->ID);
    const std::string what = "pod " + pod->Path;
    volume::VolumeReaders readers(s_);
    // The order of the entries matters: the one admitted first for a directory keeps the files
    // that a later one selects alike.
    for (const volume::VolumeEntry& entry : volume::EntriesToRead(volumes, pod->ID, what)) {
      setup(*pod, entry, readers);
    }
    // This has to follow the loop, because the list of entries left out is complete only then.
    readers.WarnIfLeftOut(what);
    std::vector<std::shared_ptr<StreamCloser>> watchers = readers.Start(clock_);
    // Entries may exist and still leave no watcher, for instance when none of their volumes was
    // found. Returning here keeps an empty handler out of the live count.
    if (watchers.empty()) return std::unique_ptr<Handler>();
    return live_.Start(fmt::format("kube_app_logs({})", pod->ID), std::move(watchers));
  }

 private:
  // The entry's reading of its volume joins `readers`, unless the volume is not found or another entry
  // reads it so already.
  void setup(const PodInfo& pod, const volume::VolumeEntry& entry, volume::VolumeReaders& readers) {
    const DefinitionApplicationLogs& logs = *entry.logs;
    core::log::Debug().Printf("need watcher {}", pod.ID);
    auto found = pod.Volumes.find(*logs.Name);
    if (found == pod.Volumes.end()) {
      core::log::Warn().Printf("volume is not attached with name {} to pod {}", *logs.Name, pod.ID);
      return;
    }
    const VolumeInfo& info = found->second;
    std::optional<std::string> volume_dir = volumeDirectory(pod, info);
    // Admission goes by the resolved directory, not by the volume's name, so two host path volumes
    // given as /var/log/app and /var/log/app/ count as one place. That is why the directory must
    // be found first.
    if (!volume_dir || !readers.Admit(*volume_dir, entry.name, logs)) return;

    EventFields fields = fields_.Clone();
    fields.Merge(*pod.Metadata.Fields);
    // A file in a volume that several containers mount cannot be tied to one of them, so the
    // container's fields are added just for a single mount: {c1} adds those of c1, {c1, c2} adds
    // none.
    if (info.Containers.size() == 1) {
      auto container = pod.Containers.find(info.Containers.front());
      if (container != pod.Containers.end() && container->second.Fields) fields.Merge(*container->second.Fields);
    }
    // The annotations are worked out from the merged fields, so this must stay below the merges.
    EventAnnotations annotations = volume::VolumeAnnotations(s_, logs, fields);

    // A copy, so that an output or pipe added for this entry does not carry over to the next one.
    PipelineBuilder builder = s_.pipelineBuilder;
    if (logs.Output) builder = builder.SetOutputBuilder(s_.outputFactory->Get(*logs.Output));
    // Events that will be discarded need no pipes, so they are left out; the reader itself is
    // still added below. The test comes after the entry's own output is set, so that output
    // decides and not the default.
    if (!builder.IsOutputDevNull()) {
      if (builder.GetOutputName() == "splunk") {
        builder = volume::AddSourcePipe(s_, std::move(builder), *volume_dir, *logs.Name);
      }
      builder = volume::AddVolumePipes(s_, std::move(builder), logs, "pod", pod.ID, clock_);
    }
    readers.Add(*volume_dir, logs, std::move(builder), std::move(fields), std::move(annotations));
  }

  // The volume's directory on the node, or nothing (with the reason logged).
  std::optional<std::string> volumeDirectory(const PodInfo& pod, const VolumeInfo& info) {
    // For a static pod this is its config hash and can differ from pod.ID, which the claim branch
    // uses.
    const std::string& key = pod.GetID();
    std::string root, dir;
    if (info.Type == "emptyDir") {
      // The names are checked before they are joined: as text, a uid of "../../outside" would lead
      // the path out of the kubelet root.
      if (!segments(pod, info, {key, info.Name})) return std::nullopt;
      root = s_.kubeletRoot;
      dir = core::filepath::Join(s_.kubeletRoot,
                                 "pods/" + key + "/volumes/kubernetes.io~empty-dir/" + info.Name);
    } else if (info.Type == "hostPath") {
      // A host path climbs nowhere: the API server refuses ".." in one too.
      const std::optional<std::vector<std::string>> parts = core::filepath::SplitPath(info.HostPath);
      // Whole segments are compared: /var/../etc is refused, while a name such as "..data" passes.
      if (!parts || std::find(parts->begin(), parts->end(), "..") != parts->end()) {
        core::log::Warn().Printf("host path {} of volume {}, pod {} is not an absolute path without '..'",
                                 info.HostPath, info.Name, pod.ID);
        return std::nullopt;
      }
      root = s_.root.empty() ? "/" : s_.root;
      dir = core::filepath::Join(root, info.HostPath);
    } else if (info.Type == "persistentVolumeClaim") {
      // A stopped pod is left before the client is asked, so it costs no request and logs no
      // warning.
      if (pod.IsStopped()) return std::nullopt;
      core::Error err;
      // This must come before PVCName is read below, since the client may have to fill it in.
      // Without a client, a volume that already has the name can still be found, and an empty name
      // is the error.
      if (kubeClient_) {
        err = info.EnsureVolumeInfo(*kubeClient_);
      } else if (info.PVCName.empty()) {
        err = core::Error("no kubernetes client");
      }
      if (!err.ok()) {
        core::log::Warn().Printf("failed to get information about the volume {} for pod {}. {}", info.Name, pod.Name,
                                 err);
        return std::nullopt;
      }
      std::optional<std::string> claim;
      if (segments(pod, info, {pod.ID, info.PVCName})) {
        claim = FindClaimDirectory(core::filepath::Join(s_.kubeletRoot, "pods/" + pod.ID + "/volumes"), info.PVCName);
      }
      if (!claim) {
        core::log::Warn().Printf("could not find volume root for type {}, volume {}, pod {}", info.Type, info.Name,
                                 pod.ID);
        return std::nullopt;
      }
      root = s_.kubeletRoot;
      dir = std::move(*claim);
    } else {
      core::log::Warn().Printf("unsupported volume type {}, volume {}, pod {}", info.Type, info.Name, key);
      return std::nullopt;
    }
    // Each branch that gets here has set both root and dir. Up to this point dir is mostly joined
    // text; links on the way are dealt with now.
    core::Result<std::string> resolved = file::ResolveDirBeneath(root, dir);
    if (resolved.ok()) return std::move(*resolved);
    // Not there yet: the walks find nothing until it appears, and every file is opened below it.
    if (resolved.error().sys_errno() == ENOENT) return dir;
    core::log::Warn().Printf("volume {} of pod {} is not read. {}", info.Name, pod.ID, resolved.error());
    return std::nullopt;
  }

  // Whether every name taken from the pod is one path segment.
  static bool segments(const PodInfo& pod, const VolumeInfo& info, std::initializer_list<std::string_view> names) {
    for (std::string_view name : names) {
      if (core::Error err = client::http::CheckName(name); !err.ok()) {
        core::log::Warn().Printf("volume {} of pod {} is not read. {}", info.Name, pod.ID, err);
        return false;
      }
    }
    return true;
  }

  // Declared before kubeClient_ and fields_, which are initialised from it after the constructor's
  // argument has been moved into it. Members are initialised in this order, so moving it down
  // would have them read an object not yet built.
  FactorySettings s_;
  const std::shared_ptr<client::ListWatchClient> kubeClient_;
  const EventFields fields_;
  core::Clock& clock_;
  pipeline::watcher::LiveHandlers live_;
};

}  // namespace

core::Result<std::shared_ptr<pipeline::watcher::Factory>> NewFactory(FactorySettings settings, core::Clock& clock) {
  // The walks repeat at this interval; none at all would mean a busy loop.
  if (settings.defaultWalkingInterval <= core::Duration::zero()) {
    return core::Error(fmt::format("walking interval must be positive, have {}",
                                   core::FormatDuration(settings.defaultWalkingInterval)));
  }
  return std::shared_ptr<pipeline::watcher::Factory>(std::make_shared<Factory>(std::move(settings), clock));
}

}  // namespace fernwick::pipeline::input::kube::watcher::factories::applogs
