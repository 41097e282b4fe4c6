// The general sections of the configuration: [general], [general.docker], [general.cri-o] and
// [general.kubernetes].
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "core/clock.h"
#include "core/fields/fields.h"
#include "core/ini/size.h"
#include "core/regexp.h"

namespace fernwick::configuration {

using core::Duration;
using core::Regexp;
using core::ini::Size;

struct Configuration_General {
  std::string Environment;  // docker, kubernetes, openshift, wincontainers or linux
  std::string HttpServerBinding;
  std::string DataPath;
  bool Addon = false;
  std::string LogLevel;
  std::string Hostname;                            // "${NAME}" placeholders are filled from the environment
  int64_t ClkTck = 0;                              // 0: the system's clock ticks per second
  std::map<std::string, std::string> Fields;       // fields.<name>: base fields of every event
  Duration FileInputMaxIOWait{};                   // 0: 5s
  Size FileInputBufferSize;                        // 0: 256
  Size FileInputLineMaxSize;                       // 0: 1048576
  Size FileInputChecksumSize;                      // 0: 128
  int WalkerMaximumDepth = 0;                      // 0: 16
  int PipelineThreads = 0;                         // 0: one per core, at least 2
  std::string DefaultOutput;                       // splunk or devnull
  std::map<std::string, std::string> EC2Metadata;  // ec2metadata.<field> = metadata path
  std::string FieldsPrefix;                        // empty: the environment type and "_"
  std::string AnnotationsSubdomain;
  Size DBCompactAt;             // db.compactat; 0: 1048576
  std::optional<bool> DBFSync;  // db.fsync
  Size ThruputPerSecond;        // 0: no limit
  std::optional<Duration> TooOldEvents;
  std::optional<Duration> TooNewEvents;

  static const core::fields::Record& Descriptor();
};

struct Configuration_GeneralDocker {
  std::string Url;  // "unix://" socket path or a TCP URL
  std::string DockerRootFolder;
  Duration Timeout{};
  std::optional<Regexp> ContainersNameFilter;
  std::optional<Regexp> ContainersCgroupFilter;
  std::string ApiVersion;

  static const core::fields::Record& Descriptor();
};

struct Configuration_GeneralCRIO {
  std::string Url;
  Duration Timeout{};

  static const core::fields::Record& Descriptor();
};

struct Configuration_GeneralKubernetes {
  std::string NodeName;  // empty: KUBERNETES_NODENAME
  std::string TokenPath;
  std::string CertPath;
  Duration Timeout{};
  Duration MetadataTTL{};
  std::optional<Regexp> PodsCgroupFilter;
  std::optional<Regexp> ContainersCgroupFilter;
  std::string VolumesRootDir;
  std::map<std::string, Regexp> IncludeAnnotations;  // includeAnnotations.<name>
  std::map<std::string, std::string> Watch;          // watch.<name> = apiVersion/kind

  static const core::fields::Record& Descriptor();
};

}  // namespace fernwick::configuration
