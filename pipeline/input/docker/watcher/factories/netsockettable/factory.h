// The socket-table factory of the Docker container watcher: for each running container with a network
// namespace of its own (a main process and an address), one pipeline "container-net-socket-table-<id>" that
// reads the socket tables of <procPath>/<pid>/net.
//
// Every such container's addresses are stored in the shared IP resolver as "container: <name> (<short id>)"
// for as long as its handler lives, also when its own table is disabled or goes to the discard output: the
// host's and other containers' tables still name it. The container's net table settings may disable the
// pipeline, route it, override its annotations and its grouping; an unset source is "/docker/container/<id>".
// Live handlers with a pipeline are recorded in the rate docker_container_net_socket_table_handlers_rate.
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

namespace fernwick::pipeline::input::docker::watcher::factories::netsockettable {

// `procPath` is the proc file system's root; `fields` are copied; `group` is the grouping a container's
// settings do not set. Never fails.
core::Result<std::shared_ptr<pipeline::watcher::Factory>> NewFactory(
    PipelineBuilder pipelineBuilder, std::string procPath, const EventFields& fields, EventAnnotations annotations,
    core::Duration interval, std::shared_ptr<system::netsockettable::IPResolver> resolver,
    std::shared_ptr<output::Factory> outputFactory, bool group, core::Clock& clock = core::SystemClock());

}  // namespace fernwick::pipeline::input::docker::watcher::factories::netsockettable
