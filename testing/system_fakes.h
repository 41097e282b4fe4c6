// For the tests of the statistics inputs: host information whose samples the test sets, and kernel files
// (a cgroup mount point, a proc directory) written into a temporary directory.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/mutex.h"
#include "pipeline/input/system/system_info.h"
#include "testing/temp_dir.h"

namespace fernwick::pipeline::input::system::fakes {

class FakeInfo final : public Info {
 public:
  CPUSample GetCPUSample() const override {
    core::MutexLock lock(mu_);
    return cpu_;
  }
  MemorySample GetMemorySample() const override {
    core::MutexLock lock(mu_);
    return mem_;
  }
  const OSInformation& GetOSInformation() const override { return os_; }

  void SetCPU(CPUSample cpu) {
    core::MutexLock lock(mu_);
    cpu_ = cpu;
  }
  void SetMemory(MemorySample mem) {
    core::MutexLock lock(mu_);
    mem_ = mem;
  }

 private:
  mutable core::Mutex mu_;
  CPUSample cpu_ FW_GUARDED_BY(mu_);
  MemorySample mem_ FW_GUARDED_BY(mu_);
  OSInformation os_{"6.1.0-test", "Linux"};
};

// A directory of files written by a test: a cgroup mount point, a proc directory.
class Tree {
 public:
  const std::string& path() const { return dir_.path(); }
  // Creates the directory `rel` (such as "cpu/docker/abc" or "1234/task") with its parents.
  void Dir(const std::string& rel) const { std::filesystem::create_directories(dir_.Path(rel)); }
  void Dirs(const std::vector<std::string>& rels) const {
    for (const std::string& rel : rels) Dir(rel);
  }
  // Writes the file `rel` (such as "cpu/docker/abc/cpu.shares"), creating its directory.
  void File(const std::string& rel, const std::string& content) const {
    const std::filesystem::path p = dir_.Path(rel);
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p) << content;
  }
  void Remove(const std::string& rel) const { std::filesystem::remove_all(dir_.Path(rel)); }

 private:
  testing::TempDir dir_;
};

}  // namespace fernwick::pipeline::input::system::fakes
