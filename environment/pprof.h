// Profiling endpoints of the self-metrics server, under "/debug/pprof/": an index, the command line, a CPU
// profile over a number of seconds (gperftools' format, read by pprof), a heap sample where the build
// allocates through tcmalloc, and the list of the process's threads. What this build cannot give answers
// 501 with the reason.
#pragma once

#include "core/http/server.h"

namespace fernwick::environment {

void AddPProfHandlers(core::http::Server& server);

}  // namespace fernwick::environment
