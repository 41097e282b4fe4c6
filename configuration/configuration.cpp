/*
 * Ties members of Configuration to the section names of the configuration file through a constant
 * table, and works out how many processors the process may use. The table only describes the
 * mapping; no file is read here. The two functions share no state, so they can be called in any
 * order.
 */
#include "configuration/configuration.h"

#include <sched.h>
#include <unistd.h>

namespace fernwick::configuration {

using core::fields::Field;
using core::fields::For;
using core::fields::Record;

// Both the table and the record are static, so the returned reference stays valid for the rest of
// the program.
const Record& Configuration::Descriptor() {
  using T = Configuration;
  using F = For<T>;
  // A name ending in "::" stands for a family of named sections: [input.files::host] belongs to
  // InputFiles under the name host, while [input.files] is the separate InputContainerFiles.
  static constexpr Field kFields[] = {
      F::Member<&T::General>("General").Ini("general"),
      F::Member<&T::GeneralDocker>("GeneralDocker").Ini("general.docker"),
      F::Member<&T::GeneralCRIO>("GeneralCRIO").Ini("general.cri-o"),
      F::Member<&T::GeneralKubernetes>("GeneralKubernetes").Ini("general.kubernetes"),
      F::Member<&T::InputContainerFiles>("InputContainerFiles").Ini("input.files"),
      F::Member<&T::InputApplicationLogs>("InputApplicationLogs").Ini("input.app_logs"),
      F::Member<&T::InputFiles>("InputFiles").Ini("input.files::"),
      F::Member<&T::InputDocker>("InputDocker").Ini("input.docker_events"),
      F::Member<&T::InputDockerApi>("InputDockerApi").Ini("input.docker_api::"),
      F::Member<&T::InputKubernetesEvents>("InputKubernetesEvents").Ini("input.kubernetes_events"),
      F::Member<&T::InputKubernetesWatch>("InputKubernetesWatch").Ini("input.kubernetes_watch::"),
      F::Member<&T::InputSystem>("InputSystem").Ini("input.system_stats"),
      F::Member<&T::InputMount>("InputMount").Ini("input.mount_stats"),
      F::Member<&T::InputProc>("InputProc").Ini("input.proc_stats"),
      F::Member<&T::InputNetworkStats>("InputNetworkStats").Ini("input.net_stats"),
      F::Member<&T::InputNetworkSocketTable>("InputNetworkSocketTable").Ini("input.net_socket_table"),
      F::Member<&T::InputWinContainersStats>("InputWinContainersStats").Ini("input.wincontainer_stats"),
      F::Member<&T::InputPrometheus>("InputPrometheus").Ini("input.prometheus::"),
      F::Member<&T::InputPrometheusAuto>("InputPrometheusAuto").Ini("input.prometheus_auto"),
      F::Member<&T::InputJournald>("InputJournald").Ini("input.journald"),
      F::Member<&T::Diagnostics>("Diagnostics").Ini("diagnostics::"),
      F::Member<&T::PipeJoin>("PipeJoin").Ini("pipe.join"),
      F::Member<&T::PipeJoinPatterns>("PipeJoinPatterns").Ini("pipe.join::"),
      F::Member<&T::OutputSplunk>("OutputSplunk").Ini("output.splunk"),
      F::Member<&T::OutputSplunks>("OutputSplunks").Ini("output.splunk::"),
  };
  static constexpr Record kRecord("Configuration", kFields);
  return kRecord;
}

int AvailableProcessors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // Process id 0 means the calling thread. The mask holds only the processors it may run on: bound
  // to 2 of 16, it gives 2.
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
  const long online = sysconf(_SC_NPROCESSORS_ONLN);  // more processors than a cpu_set_t holds
  // sysconf returns -1 on failure, so the result is never below 1.
  return online > 0 ? static_cast<int>(online) : 1;
}

}  // namespace fernwick::configuration
