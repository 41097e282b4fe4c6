// A snapshot of every process of a host: each process directory under the proc directory read into a
// procSample, with the host's CPU sample taken before the first process and the time the snapshot began.
#pragma once

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "pipeline/input/system/proc/process_files.h"
#include "pipeline/input/system/system_info.h"

namespace fernwick::pipeline::input::system::proc {

struct Snapshot {
  std::unordered_map<std::string, procSample> procs;  // by the process directory's name
  CPUSample system;
  core::Time ts;
};

// Takes snapshots, keeping its read buffers from one to the next. Used by one task.
class Collector {
 public:
  // Unless `includeSystemThreads`, kernel threads (session, tty and system time all "0") are left out.
  Collector(std::shared_ptr<const Info> systemInfo, std::string pathProc, bool includeSystemThreads,
            core::Clock& clock);

  // Fails only when the proc directory cannot be listed; a process that ends while it is read, or whose
  // files are odd, only loses what could not be read (or, without a usable stat file, its record).
  core::Error Collect(Snapshot& out);

 private:
  // Reads the process whose directory is dir_ into `p`; false when it has no record.
  bool collectProc(procSample& p);
  void readTaskCapabilities(procSample& p);
  // Reads the file into content_; false when nothing could be read. A read that fails after some bytes
  // keeps them, with a warning.
  bool ReadContent(const std::string& path, core::Error& err);
  // dir_ followed by `name`, in path_.
  const std::string& PathOf(std::string_view name);

  const std::shared_ptr<const Info> systemInfo_;
  const std::string pathProc_;
  const bool includeSystemThreads_;
  core::Clock& clock_;

  std::string dir_;      // the process directory being read, with a trailing "/"
  std::string path_;     // a file in it
  std::string stat_;     // the stat file, which fields_ point into
  std::string content_;  // any other file
  std::string scratch_;
  std::vector<std::string_view> fields_;
  std::vector<std::string_view> lineFields_;
  std::vector<std::string> names_;    // of the process directories
  std::vector<std::string> threads_;  // of one process's threads
};

}  // namespace fernwick::pipeline::input::system::proc
