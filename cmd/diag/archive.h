// The diagnostics archive: on SIGUSR1 the daemon writes "<root>/diag-<unix seconds>.tar.gz", a gzip'd ustar
// stream of regular files (mode 0600, owner 0, time 0), in this order:
//   profile.pprof   CPU profile of the whole process (gperftools' format)
//   heap.pprof      sample of live allocations, where the build allocates through tcmalloc
//   threads.txt     every thread with its name, state and user and system CPU time
//   metrics.json    the self-metrics report
//   info.txt        process and instance facts
//   conf.json       the configuration as it now reads from disk, credentials masked
// An entry that cannot be collected is left out with a warning ("failed to collect trace.pprof. ..." for
// the execution trace, which this run time does not keep). While it is written the file has no ".tar.gz";
// it is created exclusively, readable by its owner only, and a name already taken moves on to the next
// second, so two archives never share a file.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "core/clock.h"
#include "environment/instance.h"

namespace fernwick::cmd::diag {

struct ArchiveOptions {
  std::string root = "/";  // the directory the archive goes to
  core::Duration profile = std::chrono::seconds(45);
  // Where the configuration is read from again, as the daemon's flags name it.
  std::string conf, env_override, environment;
  // The daemon's instance once start-up has built it; nothing before (or without one).
  std::function<std::shared_ptr<environment::Instance>()> instance;
};

// The defaults for the timing and the root, changed by FERNWICK_DIAG_ROOT and FERNWICK_DIAG_PROFILE (a duration) where they are set:
// tests point a daemon of their own at a directory of their own and take seconds instead of minutes.
ArchiveOptions ArchiveOptionsFromEnvironment();

// The body of one archive task: names, writes and renames the archive.
void collectDiag(const ArchiveOptions& options);

// Writes the archive into `path` (without ".tar.gz"), which it creates; a file already there is left alone.
void writeDiag(const std::string& path, const ArchiveOptions& options);

}  // namespace fernwick::cmd::diag
