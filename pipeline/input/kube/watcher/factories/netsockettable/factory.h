// The socket-table factory of the pod watcher ("pod_net_socket_table"): for each running pod off the host
// network, one pipeline per container with a main process, named
// "<product>-container-net-socket-table-<pod uid>", that reads the tcp, tcp6, udp and udp6 tables of
// <procPath>/<pid>/net, the view of the pod's network namespace, and names the addresses it finds through
// the shared IP resolver (which the cluster's global watcher fills; this factory never writes it).
//
// A container's net table settings may disable its pipeline, route it (the discard output builds none),
// override its annotations and its grouping of ports; an unset source is "/<product>/container/<id>". The
// live pipelines are recorded in the rate kube_pod_net_socket_table_handlers_rate.
#pragma once

#include <memory>
#include <string>

#include "core/clock.h"
#include "core/result.h"
#include "pipeline/event_annotations.h"
#include "pipeline/event_fields.h"
#include "pipeline/input/system/netsockettable/ip_resolver.h"
#include "pipeline/output/factory.h"
#include "pipeline/pipeline_builder.h"
#include "pipeline/watcher/watcher.h"

namespace fernwick::pipeline::input::kube::watcher::factories::netsockettable {

// `product` is the environment type; `fields` are copied; `group` is the grouping a container's settings
// do not set. Never fails.
core::Result<std::shared_ptr<pipeline::watcher::Factory>> NewFactory(
    std::string product, std::string procPath, PipelineBuilder pipelineBuilder, const EventFields& fields,
    EventAnnotations annotations, core::Duration interval,
    std::shared_ptr<system::netsockettable::IPResolver> resolver,
    std::shared_ptr<output::Factory> outputFactory, bool group, core::Clock& clock = core::SystemClock());

}  // namespace fernwick::pipeline::input::kube::watcher::factories::netsockettable
