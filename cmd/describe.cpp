#include "cmd/commands.h"
#include "cmd/describer/describe_cmd.h"
#include "cmd/flag_sets.h"
#include "cmd/help.h"
#include "cmd/user_agent.h"
#include "configuration/load.h"
#include "core/log/log.h"

namespace fernwick::cmd {

int describe() {
  const DescribeFlags& flags = Flags().describe_flags;
  // The configured level does not apply: the settings print at info unless the command line says otherwise.
  core::log::SetLevel(flags.log_level->empty() ? std::string("info") : *flags.log_level);
  const std::string& environment = *flags.environment;
  const bool missing = environment == "docker" ? flags.container->empty()
                       : environment == "kubernetes" || environment == "openshift"
                           ? flags.namespace_name->empty() || flags.pod->empty()
                           : false;
  if (missing) {
    help();
    return 1;
  }
  // The daemon's own flags are not parsed here: their defaults, taken from the environment, name the
  // configuration and its environment type.
  const MonitorFlags& monitor = Flags().monitor_flags;
  core::Result<configuration::Configuration> config =
      configuration::GetConfiguration(*monitor.conf, *monitor.env_override, *monitor.environment, true);
  if (!config.ok()) {
    core::log::Error().Printf("failed to load configuration. {}", config.error());
    return 1;
  }
  describer::describeCmd command(*config, {.namespace_name = *flags.namespace_name,
                                          .pod = *flags.pod,
                                          .container = *flags.container,
                                          .environment = environment,
                                          .user_agent = UserAgent()});
  if (core::Error err = command.run(); !err.ok()) {
    core::log::Error().Printf("failed to run describe. {}", err);
    return 1;
  }
  return 0;
}

}  // namespace fernwick::cmd
