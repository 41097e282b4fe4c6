#include "cmd/flag_sets.h"

#include <cstdlib>

namespace fernwick::cmd {
namespace {

std::string Getenv(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

constexpr const char* kEnvironmentUsage = "Collector type: kubernetes, openshift, docker or wincontainers";
constexpr const char* kLogLevelUsage = "Override log level: trace, debug, info, warn, error";

}  // namespace

FlagSets& Flags() {
  static FlagSets* sets = [] {
    auto* s = new FlagSets();
    s->monitor_flags.conf = &s->monitor.String("conf", Getenv("FERNWICK_CONF"), "Path to configuration file");
    s->monitor_flags.env_override =
        &s->monitor.String("env-override", Getenv("FERNWICK_ENV_OVERRIDE"),
                           "Prefix of environment variables to override configuration values");
    s->monitor_flags.environment =
        &s->monitor.String("environment", Getenv("FERNWICK_ENVIRONMENT"), kEnvironmentUsage);
    s->monitor_flags.log_level =
        &s->monitor.String("log-level", Getenv("FERNWICK_LOG_LEVEL"), kLogLevelUsage);
    s->stream = &s->diag.Bool("stream", false, "stream content to stdout");
    s->describe_flags.namespace_name = &s->describe.String("namespace", "", "name of the namespace");
    s->describe_flags.pod = &s->describe.String("pod", "", "name of the pod");
    s->describe_flags.container = &s->describe.String("container", "", "name of the container");
    s->describe_flags.environment =
        &s->describe.String("environment", Getenv("FERNWICK_ENVIRONMENT"), kEnvironmentUsage);
    s->describe_flags.log_level =
        &s->describe.String("log-level", Getenv("FERNWICK_LOG_LEVEL"), kLogLevelUsage);
    return s;
  }();
  return *sets;
}

}  // namespace fernwick::cmd
