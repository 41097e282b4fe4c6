/*
 * Runs the verify command: sets the log level, loads the configuration with the command line's
 * overrides and hands it to a report that runs the checks. A configuration that fails to load is
 * logged, and no report is made.
 */
#include "cmd/commands.h"
#include "cmd/flag_sets.h"
#include "cmd/user_agent.h"
#include "cmd/verify/report.h"
#include "cmd/version.h"
#include "configuration/load.h"
#include "core/log/log.h"

namespace fernwick::cmd {

void runVerify() {
  const MonitorFlags& flags = Flags().monitor_flags;
  // The configured level does not apply: the checks report at info unless the command line says otherwise.
  core::log::SetLevel(flags.log_level->empty() ? std::string("info") : *flags.log_level);
  // The level is already set here, so these lines and whatever the load logs obey it.
  core::log::Info().Printf("Build date = {}, version = {}", kBuildDate, kVersion);
  core::log::Info().Printf("configuration path = {}", *flags.conf);
  core::log::Info().Printf("configuration override = {}", *flags.env_override);
  core::Result<configuration::Configuration> config =
      configuration::GetConfiguration(*flags.conf, *flags.env_override, *flags.environment, true);
  if (!config.ok()) {
    core::log::Error().Printf("failed to load configuration. {}", config.error());
    return;
  }
  verify::verifyReport report(*config, {.userAgent = UserAgent(), .version = kVersion, .buildDate = kBuildDate});
  report.run();
}

}  // namespace fernwick::cmd
