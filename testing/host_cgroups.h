// HostHasCgroupV1: whether this host mounts, at /sys/fs/cgroup, the cgroup v1 controllers whose files the
// cgroup statistics read (cpu, cpuacct and memory). Tests that measure the real host's cgroups run only
// there; elsewhere (a host with cgroup v2 only) they skip, saying why:
//
//   std::string why;
//   if (!testing::HostHasCgroupV1(&why)) GTEST_SKIP() << why;
#pragma once

#include <string>

namespace fernwick::testing {

inline constexpr const char* kHostCgroups = "/sys/fs/cgroup";

bool HostHasCgroupV1(std::string* why);

}  // namespace fernwick::testing
