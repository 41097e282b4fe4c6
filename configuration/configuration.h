// The typed configuration: one member per section or family of sections, each filled from the INI files
// by the field descriptions of its record (core/fields, core/ini). A single section's member is absent when
// the files have no such section; a family maps the text after "::" (lower-cased) to its sections and is
// empty when there are none. After loading and validation nobody changes it.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "configuration/general.h"
#include "configuration/inputs.h"
#include "configuration/outputs.h"
#include "configuration/pipes.h"
#include "core/error.h"
#include "core/fields/fields.h"

namespace fernwick::configuration {

struct Configuration {
  std::optional<Configuration_General> General;                                    // general
  std::optional<Configuration_GeneralDocker> GeneralDocker;                        // general.docker
  std::optional<Configuration_GeneralCRIO> GeneralCRIO;                            // general.cri-o
  std::optional<Configuration_GeneralKubernetes> GeneralKubernetes;                // general.kubernetes
  std::optional<Configuration_InputContainerFiles> InputContainerFiles;            // input.files
  std::optional<Configuration_InputApplicationLogs> InputApplicationLogs;          // input.app_logs
  std::map<std::string, Configuration_InputFiles> InputFiles;                      // input.files::
  std::optional<Configuration_InputDocker> InputDocker;                            // input.docker_events
  std::map<std::string, Configuration_InputDockerApi> InputDockerApi;              // input.docker_api::
  std::optional<Configuration_InputKubernetesEvents> InputKubernetesEvents;        // input.kubernetes_events
  std::map<std::string, Configuration_InputKubernetesWatch> InputKubernetesWatch;  // input.kubernetes_watch::
  std::optional<Configuration_InputSystem> InputSystem;                            // input.system_stats
  std::optional<Configuration_InputMount> InputMount;                              // input.mount_stats
  std::optional<Configuration_InputProc> InputProc;                                // input.proc_stats
  std::optional<Configuration_InputNetwork> InputNetworkStats;                     // input.net_stats
  std::optional<Configuration_InputSocketTable> InputNetworkSocketTable;           // input.net_socket_table
  std::optional<Configuration_WinContainersStats> InputWinContainersStats;         // input.wincontainer_stats
  std::map<std::string, Configuration_Prometheus> InputPrometheus;                 // input.prometheus::
  std::optional<Configuration_PrometheusAuto> InputPrometheusAuto;                 // input.prometheus_auto
  std::optional<Configuration_InputJournald> InputJournald;                        // input.journald
  std::map<std::string, Configuration_Diagnostics> Diagnostics;                    // diagnostics::
  std::optional<Configuration_PipeJoin> PipeJoin;                                  // pipe.join
  std::map<std::string, Configuration_PipeJoinPattern> PipeJoinPatterns;           // pipe.join::
  std::optional<Configuration_OutputSplunk> OutputSplunk;                          // output.splunk
  std::map<std::string, Configuration_OutputSplunk> OutputSplunks;                 // output.splunk::

  // Checks a freshly loaded configuration and completes it in place: rewrites obsolete keys of the
  // statistics inputs, fills defaults of [general] and the output of inputs, clamps the writer count of
  // [output.splunk]. The first failing check is returned; rewrites made before it stay. With verbose it
  // logs its notices about obsolete and reserved values; without, it logs nothing.
  core::Error Validate(bool verbose);

  static const core::fields::Record& Descriptor();
};

// The number of processors this process may run on.
int AvailableProcessors();

}  // namespace fernwick::configuration
