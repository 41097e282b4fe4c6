/*
 * Starts the cgroup statistics of a pod: Create builds the pipeline of the pod's own group first,
 * then those of its containers, all into one list that becomes the handler. Both steps route their
 * settings, assemble fields and resource figures and end in start, which makes the input and the
 * pipeline. The list belongs to Create throughout, so whatever was started before an error can
 * still be closed. A pod is served whole or not at all, while one whose settings ask for nothing
 * gives a null handler and no error.
 */
#include "pipeline/input/kube/watcher/factories/podstats/factory.h"

#include <fmt/format.h>

#include <vector>

#include "core/log/log.h"
#include "pipeline/input/kube/client/pod_info.h"
#include "pipeline/input/system/cgroup/input.h"
#include "pipeline/watcher/factories/stats_pipeline.h"
#include "pipeline/watcher/live_handlers.h"

namespace fernwick::pipeline::input::kube::watcher::factories::podstats {
namespace {

using client::PodInfo;
using pipeline::watcher::Handler;
using Pipelines = std::vector<std::shared_ptr<StreamCloser>>;
using pipeline::watcher::factories::DefaultStatsSource;
using pipeline::watcher::factories::StatsPipelinePlan;
using pipeline::watcher::factories::StatsSettings;

// CPU in percent of one core and memory in bytes.
struct Resources {
  // A figure that no container declares stays 0, which the input reports as not a number. A
  // container that declares nothing adds 0 to the pod's sum.
  double cpuLimit = 0;
  double cpuRequest = 0;
  double memoryLimit = 0;
  double memoryRequest = 0;

  void Add(const client::ContainerInfo& c) {
    // Declared CPU is in cores: 0.5 and 0.25 become 50 and 25, so a pod of these two has a limit
    // of 75 percent.
    cpuLimit += c.Limits.CPU * 100;
    cpuRequest += c.Requests.CPU * 100;
    memoryLimit += c.Limits.Memory;
    memoryRequest += c.Requests.Memory;
  }
};

// No handler owns the pipelines of a pod whose handler could not be made: they are closed here.
void CloseAll(const Pipelines& pipelines) {
  // A failed close is logged and the loop goes on, so the remaining pipelines are still closed and
  // the caller can report the error that led here.
  for (const std::shared_ptr<StreamCloser>& p : pipelines) {
    core::Error err = p->Close();
    if (!err.ok()) core::log::Debug().Printf("{}", err);
  }
}

// Holds what the pipelines of different pods share. The helper methods are const and append to the
// caller's list, so pipelines started before a failure are not lost when they return an error.
class Factory final : public pipeline::watcher::Factory {
 public:
  // The name of the object field is built from s_.product because `settings` has been moved from
  // by then; this relies on s_ being declared first.
  Factory(StatsSettings settings, std::shared_ptr<system::cgroup::Root> root,
          std::optional<core::Regexp> podsFilter, std::optional<core::Regexp> containersFilter,
          core::Clock& clock)
      : s_(std::move(settings)),
        root_(std::move(root)),
        containersFilter_(std::move(containersFilter)),
        podsFilter_(std::move(podsFilter)),
        clock_(clock),
        objectField_(s_.product + "_stats_object") {}

  std::string_view Name() const override { return "pod_stats"; }

  core::Result<std::unique_ptr<Handler>> Create(const pipeline::watcher::ObjectPtr& object) override {
    const auto* pod = dynamic_cast<const PodInfo*>(object.get());
    if (pod == nullptr) return core::Error("invalid type");
    if (pod->IsStopped()) {
      core::log::Debug().Printf("no stats for stopped pod {}", pod->ID);
      return std::unique_ptr<Handler>();
    }
    Pipelines pipelines;
    core::Error err = createPodCgroupPipeline(*pod, pipelines);
    // Skipped once the pod's own pipeline has failed, since the whole pod is given up in that
    // case.
    if (err.ok()) err = createContainersCgroupPipelines(*pod, pipelines);
    if (!err.ok()) {
      CloseAll(pipelines);
      return err;
    }
    // Settings that disable or discard everything lead here; this is a normal result and not an
    // error.
    if (pipelines.empty()) return std::unique_ptr<Handler>();
    return live_.Start(fmt::format("kube_pod_stats({})", pod->ID), std::move(pipelines));
  }

 private:
  // The pipeline of the pod's own group, appended to `pipelines` unless its settings build none.
  core::Error createPodCgroupPipeline(const PodInfo& pod, Pipelines& pipelines) const {
    const DefinitionStats& section = pod.GetConfiguration().at("").Stats;
    if (section.Disabled.value_or(false)) {
      core::log::Debug().Printf("disabled for {}", pod.ID);
      return core::Error();
    }
    // The source uses the uid even where the group is found under another id, so a static pod's
    // events still carry the uid known to the cluster.
    std::optional<StatsPipelinePlan> plan = s_.Route(section, DefaultStatsSource(s_.product, "pod", pod.ID));
    if (!plan) return core::Error();
    const std::string& cgroup_id = pod.GetID();
    EventFields fields = s_.fields.Clone();
    fields.Merge(*pod.Metadata.Fields);
    // Set after the merge, so a pod field of the same name cannot replace it.
    fields.V.insert_or_assign(objectField_, std::string("pod"));
    // Every container counts, also those whose own statistics are off: they share the pod's group.
    Resources sum;
    for (const auto& [id, container] : pod.Containers) sum.Add(container);
    return start(std::move(*plan), cgroup_id, podsFilter_, fields, sum, pipelines);
  }

  // One pipeline per container whose settings build one, appended to `pipelines`.
  core::Error createContainersCgroupPipelines(const PodInfo& pod, Pipelines& pipelines) const {
    for (const auto& [id, container] : pod.Containers) {
      // Looked up by the container's name, while the source and the group below use its id.
      const DefinitionStats& section = pod.GetContainerConfiguration(container.Name).Stats;
      if (section.Disabled.value_or(false)) {
        core::log::Debug().Printf("disabled for {} - {}", pod.ID, container.Name);
        continue;
      }
      std::optional<StatsPipelinePlan> plan =
          s_.Route(section, DefaultStatsSource(s_.product, "container", container.ID));
      if (!plan) continue;
      // Cloned anew in each round; otherwise the fields of one container would show up in the
      // events of the next.
      EventFields fields = s_.fields.Clone();
      if (container.StatFields) fields.Merge(*container.StatFields);
      fields.V.insert_or_assign(objectField_, std::string("container"));
      // Starts from zero for each container, unlike the pod's running sum.
      Resources own;
      own.Add(container);
      // The first failure ends the walk. Pipelines started in earlier rounds stay in the list for
      // Create to close.
      FW_RETURN_IF_ERROR(start(std::move(*plan), container.ID, containersFilter_, fields, own, pipelines));
    }
    return core::Error();
  }

  core::Error start(StatsPipelinePlan plan, const std::string& cgroupId,
                    const std::optional<core::Regexp>& filter, const EventFields& fields, const Resources& r,
                    Pipelines& pipelines) const {
    // The limits are the declared ones only: the groups' own files are not consulted.
    std::shared_ptr<Input> input = *system::cgroup::NewInput(
        root_, cgroupId, filter, std::move(plan.annotations), s_.interval, fields, "", r.cpuLimit,
        r.cpuRequest, r.memoryLimit, r.memoryRequest, false, clock_);
    // The name is made from the cgroup id, so a static pod's pipeline is named by its config hash
    // and not by its uid.
    core::Result<std::shared_ptr<StreamCloser>> pipeline = pipeline::watcher::factories::StartStatsPipeline(
        std::move(plan.builder), std::move(input), "stats-" + cgroupId, clock_);
    if (!pipeline.ok()) return pipeline.error();
    // Appended only once it runs, so the list never holds an entry that cannot be closed.
    pipelines.push_back(std::move(*pipeline));
    return core::Error();
  }

  const StatsSettings s_;
  const std::shared_ptr<system::cgroup::Root> root_;
  const std::optional<core::Regexp> containersFilter_;
  const std::optional<core::Regexp> podsFilter_;
  core::Clock& clock_;
  const std::string objectField_;
  // Reached only by a pod whose pipelines were all started, so a failed Create leaves no mark in
  // the rate.
  pipeline::watcher::LiveHandlers live_{"kube_pod_stats_handlers_rate"};
};

}  // namespace

core::Result<std::shared_ptr<pipeline::watcher::Factory>> NewFactory(
    std::string product, std::shared_ptr<system::cgroup::Root> root, std::optional<core::Regexp> podsFilter,
    std::optional<core::Regexp> containersFilter, PipelineBuilder pipelineBuilder, const EventFields& fields,
    EventAnnotations annotations, core::Duration interval, std::shared_ptr<output::Factory> outputFactory,
    core::Clock& clock) {
  return std::shared_ptr<pipeline::watcher::Factory>(std::make_shared<Factory>(
      pipeline::watcher::factories::NewStatsSettings(std::move(product), std::move(pipelineBuilder), fields,
                                                     std::move(annotations), interval,
                                                     std::move(outputFactory)),
      std::move(root), std::move(podsFilter), std::move(containersFilter), clock));
}

}  // namespace fernwick::pipeline::input::kube::watcher::factories::podstats
