#include "testing/host_cgroups.h"

#include <unistd.h>

namespace fernwick::testing {

bool HostHasCgroupV1(std::string* why) {
  for (const char* file : {"cpu/cpu.stat", "cpuacct/cpuacct.stat", "memory/memory.stat"}) {
    const std::string path = std::string(kHostCgroups) + "/" + file;
    if (::access(path.c_str(), R_OK) != 0) {
      *why = "this host has no cgroup v1 controllers at " + std::string(kHostCgroups) + " (no " + path +
             "; a host with cgroup v2 only has none): the real host's cgroups are measured only where they "
             "are cgroup v1";
      return false;
    }
  }
  return true;
}

}  // namespace fernwick::testing
