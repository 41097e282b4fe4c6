#include "testing/thread_cpu.h"

#include <dirent.h>

#include <fstream>
#include <string>

namespace fernwick::testing {

int64_t ThreadsCpuNanos(std::string_view prefix) {
  int64_t total = 0;
  DIR* dir = ::opendir("/proc/self/task");
  if (dir == nullptr) return 0;
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    const std::string task = std::string("/proc/self/task/") + e->d_name;
    std::string comm;
    std::getline(std::ifstream(task + "/comm"), comm);
    if (comm.rfind(prefix, 0) != 0) continue;
    int64_t ns = 0;
    std::ifstream(task + "/schedstat") >> ns;
    total += ns;
  }
  ::closedir(dir);
  return total;
}

}  // namespace fernwick::testing
