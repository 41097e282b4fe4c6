// The cgroup statistics factory of the pod watcher ("pod_stats"): for each running pod, one pipeline
// "stats-<cgroup id>" over the pod's cgroup and one "stats-<container id>" over each container's, reporting
// CPU, memory and block I/O with the limits and requests the pod declares for its containers.
//
// The pod's cgroup id is its uid, or for a static pod's mirror pod its config hash (PodInfo::GetID); the
// input finds the group at its polls as a directory whose name holds that id (the uid also with "_" for "-",
// as the systemd cgroup driver writes it), so both kubelet layouts are served:
//   cgroupfs: kubepods/<qos>/pod<uid>/<container id>
//   systemd:  kubepods.slice/kubepods-<qos>.slice/kubepods-<qos>-pod<uid with _>.slice/<runtime>-<id>.scope
// The pod's CPU limit and request are the sums of its containers' in percent of one core, its memory limit
// and request the sums in bytes; a container reports its own.
//
// The pod-level stats settings rule the pod's pipeline, each container's own (falling back to the pod's) its
// pipeline: disabled, routed (the discard output builds none), annotations overridden; an unset source is
// "/<product>/pod/<uid>" or "/<product>/container/<id>". Events carry the base fields, the pod's or the
// container's fields and "<product>_stats_object" ("pod" or "container"). When one of a pod's pipelines
// fails to build, those already started for it are closed and Create fails. The live pipelines are recorded
// in the rate kube_pod_stats_handlers_rate.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "core/clock.h"
#include "core/regexp.h"
#include "core/result.h"
#include "pipeline/event_annotations.h"
#include "pipeline/event_fields.h"
#include "pipeline/input/system/cgroup/root.h"
#include "pipeline/output/factory.h"
#include "pipeline/pipeline_builder.h"
#include "pipeline/watcher/watcher.h"

namespace fernwick::pipeline::input::kube::watcher::factories::podstats {

// `product` is the environment type; each filter, when present, restricts the cgroup paths that may be a
// pod's or a container's; `fields` are copied. Never fails.
core::Result<std::shared_ptr<pipeline::watcher::Factory>> NewFactory(
    std::string product, std::shared_ptr<system::cgroup::Root> root, std::optional<core::Regexp> podsFilter,
    std::optional<core::Regexp> containersFilter, PipelineBuilder pipelineBuilder, const EventFields& fields,
    EventAnnotations annotations, core::Duration interval, std::shared_ptr<output::Factory> outputFactory,
    core::Clock& clock = core::SystemClock());

}  // namespace fernwick::pipeline::input::kube::watcher::factories::podstats
