// The host statistics' readers of kernel files (proc stat and meminfo, the cgroup controller files), fed
// with arbitrary content: the host's proc directory may be a mount of anything, and numbers at the ends of
// the 64-bit range must neither overflow nor stop the readers.
//
// The input is split at "\x00\x01" into the contents of the files, in the order of kFiles.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "core/log/log.h"
#include "pipeline/input/system/cgroup/collector.h"
#include "pipeline/input/system/system_info.h"

namespace {

namespace host = fernwick::pipeline::input::system;

constexpr const char* kFiles[] = {
    "proc/stat",
    "proc/meminfo",
    "cgroup/cpu/g/cpu.stat",
    "cgroup/cpu/g/cpu.shares",
    "cgroup/cpuacct/g/cpuacct.stat",
    "cgroup/memory/g/memory.stat",
    "cgroup/memory/g/memory.limit_in_bytes",
    "cgroup/blkio/g/blkio.io_service_bytes_recursive",
    "cgroup/blkio/g/blkio.io_wait_time_recursive",
};

struct Dir {
  Dir() {
    std::string templ = "/tmp/fernwick-fuzz-XXXXXX";
    if (::mkdtemp(templ.data()) == nullptr) std::abort();
    path = templ;
    for (const char* f : kFiles)
      std::filesystem::create_directories(std::filesystem::path(path + "/" + f).parent_path());
    fernwick::core::log::SetLevel("fatal");  // the readers log every odd line
  }
  ~Dir() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
  std::string path;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Dir dir;
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  for (const char* f : kFiles) {
    const size_t end = rest.find(std::string_view("\x00\x01", 2));
    std::ofstream(dir.path + "/" + f, std::ios::binary | std::ios::trunc) << rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 2);
  }
  std::shared_ptr<host::Info> info = *host::NewSystemInfo(dir.path + "/proc");
  const host::CPUSample cpu = info->GetCPUSample();
  if (cpu.CpuCount < 0) std::abort();
  (void)info->GetMemorySample();
  std::unique_ptr<host::cgroup::CgroupCollector> c =
      *host::cgroup::newCgroup(info, dir.path + "/cgroup", "/g");
  (void)c->GetSample();
  return 0;
}
