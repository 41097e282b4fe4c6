/*
 * Chooses the road by the environment in the options and carries out the Docker one: it makes a
 * client from the configuration, lists the engine's containers and prints the settings of the
 * first whose name matches. Failures, an unknown environment among them, go back to the caller as
 * errors, and no settings are printed before a match.
 */
#include "cmd/describer/describe_cmd.h"

#include <fmt/format.h>

#include "cmd/describer/dump.h"
#include "core/strings.h"
#include "environment/docker/environment.h"

namespace fernwick::cmd::describer {

core::Error describeCmd::run() {
  if (options_.environment == "docker") return runOnDocker();
  if (options_.environment == "kubernetes" || options_.environment == "openshift") return runOnKubernetes();
  return core::Error("unknown environment");
}

core::Error describeCmd::runOnDocker() {
  core::Result<environment::docker::DockerClientPtr> client = environment::docker::InitDockerClient(conf_);
  if (!client.ok()) return client.error();
  core::Result<std::vector<pipeline::input::docker::client::ContainerPtr>> containers = (*client)->GetContainers();
  if (!containers.ok()) return core::Error(fmt::format("failed to get containers. {}", containers.error()));
  // Docker names are ASCII, so folding ASCII letters is the whole of case folding for them.
  const std::string_view wanted = core::TrimSpace(options_.container);
  for (const pipeline::input::docker::client::ContainerPtr& container : *containers) {
    // The name alone is compared, so a container's id ends in the error below.
    if (!core::EqualFoldAscii(container->Name, wanted)) continue;
    PrintOut(fmt::format("\napplied annotations for {}:\n\n", container->Name));
    dumpDefinition(container->GetConfiguration());
    return core::Error();
  }
  return core::Error(fmt::format("container is not found {}", options_.container));
}

}  // namespace fernwick::cmd::describer
