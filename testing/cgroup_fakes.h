// For the tests of cgroup lookups, collectors and inputs: a cgroup file system written into a temporary
// directory (hierarchy directories cpu, cpuacct, memory, blkio, ... with groups and files), and host
// information whose samples the test sets.
#pragma once

#include "testing/system_fakes.h"

namespace fernwick::pipeline::input::system::cgroup::fakes {

using system::fakes::FakeInfo;
using system::fakes::Tree;

}  // namespace fernwick::pipeline::input::system::cgroup::fakes
