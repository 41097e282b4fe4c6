// The three flag sets of the executable. Their values are process-wide: the configuration loader reads
// `conf`, `env-override` and `environment` of the monitor set, whichever command runs.
#pragma once

#include <string>

#include "cmd/flags.h"

namespace fernwick::cmd {

struct MonitorFlags {
  std::string* conf;
  std::string* env_override;
  std::string* environment;
  std::string* log_level;
};

struct DescribeFlags {
  std::string* namespace_name;
  std::string* pod;
  std::string* container;
  std::string* environment;
  std::string* log_level;
};

struct FlagSets {
  FlagSet monitor{"monitor"};
  FlagSet diag{"diag"};
  FlagSet describe{"describe"};
  MonitorFlags monitor_flags{};
  DescribeFlags describe_flags{};
  bool* stream = nullptr;
};

// Created on first use; the environment variables that give defaults are read then.
FlagSets& Flags();

}  // namespace fernwick::cmd
