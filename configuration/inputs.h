// The input sections of the configuration. Each section configures one kind of collection: `Disabled`
// switches it off, `Type` (the sourcetype), `Index`, `Source` and `Host` route its events, and `Output`
// names the output that receives them (empty: the default output, filled in by validation where it
// applies).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "core/clock.h"
#include "core/fields/fields.h"
#include "core/ini/size.h"
#include "core/regexp.h"
#include "core/result.h"
#include "core/timelayout.h"

namespace fernwick::configuration {

using core::Duration;
using core::Regexp;
using core::Zone;
using core::ini::Size;

// [input.files]: container standard-output and standard-error logs.
struct Configuration_InputContainerFiles {
  bool Disabled = false;
  std::string Path;      // directory of Docker container logs
  std::string CriOPath;  // directory of CRI-O container logs
  Duration PollingInterval{};
  Duration WalkingInterval{};
  bool VerboseFields = false;
  std::string Type;
  std::string Index;
  std::string Source;
  bool Hardlinks = false;
  std::string HardlinksPath;
  bool StripTerminalEscapeSequences = false;
  std::optional<Regexp> StripTerminalEscapeSequencesRegex;
  bool JoinPartialEvents = false;
  int SamplingPercent = 0;
  std::optional<Regexp> SamplingKey;
  std::string Output;
  Size ThruputPerSecond;
  std::optional<Duration> TooOldEvents;
  std::optional<Duration> TooNewEvents;

  static const core::fields::Record& Descriptor();
};

// [input.app_logs]: application log files inside container volumes.
struct Configuration_InputApplicationLogs {
  bool Disabled = false;
  std::string Root;
  Duration SyncInterval{};
  std::string Glob;
  Duration PollingInterval{};
  Duration WalkingInterval{};
  bool VerboseFields = false;
  std::string Type;
  std::string Index;
  std::string Source;
  bool Hardlinks = false;
  std::string HardlinksPath;
  std::optional<Regexp> EventPatternRegex;
  Duration EventPatternMaxInterval{};
  Duration EventPatternMaxWait{};
  Size EventPatternMaxSize;
  int SamplingPercent = 0;
  std::optional<Regexp> SamplingKey;
  std::string Output;
  Size ThruputPerSecond;
  std::optional<Duration> TooOldEvents;
  std::optional<Duration> TooNewEvents;

  static const core::fields::Record& Descriptor();
};

// [input.files::<name>]: one set of host log files.
struct Configuration_InputFiles {
  bool Disabled = false;
  std::string Path;
  std::string Glob;
  std::optional<Regexp> Match;
  bool Recursive = false;
  Duration PollingInterval{};
  Duration WalkingInterval{};
  bool VerboseFields = false;
  std::string Type;
  std::string Index;
  std::string Source;
  std::optional<Regexp> Extraction;
  std::string TimestampField;
  std::string TimestampFormat;
  bool TimestampSetMonth = false;
  bool TimestampSetDay = false;
  std::optional<Zone> TimestampLocation;
  std::string Output;
  int SamplingPercent = 0;
  std::optional<Regexp> SamplingKey;
  std::optional<Regexp> EventPattern;
  Size ThruputPerSecond;
  std::optional<Duration> TooOldEvents;
  std::optional<Duration> TooNewEvents;
  // How long the bytes at the end of a file that no newline ends yet wait for the rest of their line;
  // unset: 1s, zero or less: they go out at once.
  std::optional<Duration> UnfinishedLineWait;

  static const core::fields::Record& Descriptor();
};

// [input.docker_events]
struct Configuration_InputDocker {
  bool Disabled = false;
  std::string Type;
  std::string Index;
  std::string Source;
  std::string Output;
  Size MaxLineSize;  // of one line of the event stream; 0: the default (1 MiB)

  static const core::fields::Record& Descriptor();
};

// [input.docker_api::<name>]: one kind of Docker API object.
struct Configuration_InputDockerApi {
  bool Disabled = false;
  std::string Type;
  std::string Index;
  std::string Source;
  std::string Output;
  std::string Path;         // API path that lists the objects
  std::string InspectPath;  // API path of one object
  std::string Query;
  Duration Interval{};
  std::string ApiVersion;

  static const core::fields::Record& Descriptor();
};

// [input.kubernetes_events]
struct Configuration_InputKubernetesEvents {
  bool Disabled = false;
  std::string Type;
  std::string Index;
  std::string Source;
  std::string Output;

  static const core::fields::Record& Descriptor();
};

// [input.kubernetes_watch::<name>]: one kind of Kubernetes object.
struct Configuration_InputKubernetesWatch {
  bool Disabled = false;
  std::string Type;
  std::string Index;
  std::string Source;
  std::string Output;
  Duration Refresh{};
  std::string ApiVersion;
  std::string Kind;
  std::string Namespace;

  static const core::fields::Record& Descriptor();
};

// [input.system_stats]: host and cgroup statistics. The plain keys are older forms that validation copies
// into the .host and .cgroup forms.
struct Configuration_InputSystem {
  std::optional<bool> Disabled;
  std::optional<bool> DisabledHost;    // disabled.host
  std::optional<bool> DisabledCgroup;  // disabled.cgroup
  Duration StatsInterval{};
  std::string PathCgroups;
  std::string PathProc;
  std::string Type;
  std::string TypeHost;
  std::string TypeCgroup;
  std::string Index;
  std::string IndexHost;
  std::string IndexCgroup;
  std::string Source;
  std::string SourceHost;
  std::string SourceCgroup;
  std::string Output;
  std::string OutputHost;
  std::string OutputCgroup;

  static const core::fields::Record& Descriptor();
};

// [input.mount_stats]
struct Configuration_InputMount {
  bool Disabled = false;
  Duration StatsInterval{};
  std::string Type;
  std::string Index;
  std::string Source;
  std::string Output;

  static const core::fields::Record& Descriptor();
};

// [input.proc_stats]: per-process statistics.
struct Configuration_InputProc {
  bool Disabled = false;
  Duration StatsInterval{};
  std::string PathProc;
  std::string Type;
  std::string Index;
  std::string IndexHost;
  std::string IndexCgroup;
  bool IncludeSystemThreads = false;
  std::string Source;
  std::string SourceHost;
  std::string SourceCgroup;
  std::string Output;
  std::string OutputHost;
  std::string OutputCgroup;

  static const core::fields::Record& Descriptor();
};

// [input.net_stats]: network-interface statistics.
struct Configuration_InputNetwork {
  bool Disabled = false;
  Duration StatsInterval{};
  std::string PathProc;
  std::string Type;
  std::string Index;
  std::string Source;
  std::string Output;

  static const core::fields::Record& Descriptor();
};

// [input.net_socket_table]
struct Configuration_InputSocketTable {
  bool Disabled = false;
  Duration StatsInterval{};
  std::string PathProc;
  std::string Type;
  std::string Index;
  std::string Source;
  std::string Output;
  bool Group = false;

  static const core::fields::Record& Descriptor();
};

// [input.wincontainer_stats]
struct Configuration_WinContainersStats {
  bool Disabled = false;
  Duration StatsInterval{};
  std::string Type;
  std::string Index;
  std::string Output;

  static const core::fields::Record& Descriptor();
};

// [input.prometheus::<name>]: one statically configured scrape.
struct Configuration_Prometheus {
  bool Disabled = false;
  std::string Type;
  std::string Index;
  std::string Host;
  std::string Source;
  Duration Interval{};
  std::string Endpoint;
  std::map<std::string, std::string> Endpoints;  // endpoint.<name>: further URLs
  std::string TokenPath;
  std::string CertPath;
  std::string ClientCertPath;
  std::string ClientKeyPath;
  bool Insecure = false;
  bool IncludeHelp = false;
  std::string Output;
  Size MaxBodySize;  // of one scrape, after decompression; 0: the default
  Size MaxLineSize;  // of one line of a scrape; 0: the default

  static const core::fields::Record& Descriptor();
};

// [input.prometheus_auto]: scrapes announced by pod annotations.
struct Configuration_PrometheusAuto {
  bool Disabled = false;
  std::string Type;
  std::string Index;
  Duration Interval{};
  bool IncludeHelp = false;
  Duration Timeout{};
  std::string Output;

  static const core::fields::Record& Descriptor();
};

// [input.journald]: the systemd journal.
struct Configuration_InputJournald {
  bool Disabled = false;
  std::string Path;                          // tried first
  std::map<std::string, std::string> Paths;  // path.<name>: tried next
  Duration PollingInterval{};
  Duration StartFromRel{};
  std::string Type;
  std::string Index;
  std::string Source;
  std::string Output;
  int SamplingPercent = 0;
  std::optional<Regexp> SamplingKey;
  Duration ReopenInterval{};
  Size ThruputPerSecond;
  std::optional<Duration> TooOldEvents;  // also set by startFromRel, which wins when both are given
  std::optional<Duration> TooNewEvents;

  // The first of `Path` and the `Paths` values that is an existing directory, else
  // "could not locate journald path".
  core::Result<std::string> FindWorkingPath() const;

  static const core::fields::Record& Descriptor();
};

}  // namespace fernwick::configuration
