/*
 * Holds the enabled sections of the configuration against the platform type and logs a warning
 * where one would collect nothing. The small predicates above the function group the platform
 * types, and every check goes through them, so a new type has to be added there. It only reads its
 * arguments and reports through the log, so a warning never stops the start-up.
 */
#include "environment/idle_sections.h"

#include "core/log/log.h"

namespace fernwick::environment {
namespace {

bool RunsContainers(const std::string& type) {
  return type == "docker" || type == "kubernetes" || type == "openshift";
}

bool RunsKubernetes(const std::string& type) { return type == "kubernetes" || type == "openshift"; }

// Only the Docker environment reads the engine's event stream.
bool RunsDockerEvents(const std::string& type) { return type == "docker"; }

}  // namespace

void WarnIdleSections(const configuration::Configuration& c, const std::string& type) {
  // Only the Docker and Kubernetes environments start the static scrapes.
  if (!RunsContainers(type)) {
    // With type "linux", an enabled section "node" is reported as [input.prometheus::node]; with
    // "docker" the loop is not entered.
    for (const auto& [name, section] : c.InputPrometheus) {
      if (section.Disabled) continue;
      core::log::Warn().Printf(
          "[input.prometheus::{}] is not collected: static Prometheus endpoints are scraped on docker, "
          "kubernetes and openshift hosts, not on {} hosts",
          name, type);
    }
  }
  // The presence test comes first, since the section is dereferenced right after it.
  if (RunsDockerEvents(type) && c.InputDocker && !c.InputDocker->Disabled && c.InputDocker->Type.empty()) {
    core::log::Warn().Printf("[input.docker_events] is not collected: it sets no type");
  }
  if (RunsKubernetes(type) && c.InputKubernetesEvents && !c.InputKubernetesEvents->Disabled &&
      c.InputKubernetesEvents->Type.empty()) {
    core::log::Warn().Printf("[input.kubernetes_events] is not collected: it sets no type");
  }
  if (RunsContainers(type) && c.InputApplicationLogs && !c.InputApplicationLogs->Disabled &&
      c.InputApplicationLogs->Hardlinks) {
    core::log::Warn().Printf(
        "[input.app_logs] reads no file: hardlinks = true is not supported on Linux, and every file it finds "
        "is given up");
  }
}

}  // namespace fernwick::environment
