// Profiling endpoints of the self-metrics server, under "/debug/pprof/": an index, the command line, a CPU
// profile over a number of seconds (gperftools' format, read by pprof), a heap sample where the build
// allocates through tcmalloc, and the list of the process's threads. What this build cannot give answers
// 501 with the reason. They answer peers on this host only (loopback addresses); others get 403.
#pragma once

#include "core/http/server.h"

namespace fernwick::environment {

void AddPProfHandlers(core::http::Server& server);

// Whether a peer address ("host:port", "[v6 host]:port") is a loopback address: 127.0.0.0/8, ::1, or
// 127.0.0.0/8 mapped into IPv6.
bool IsLoopbackPeer(std::string_view remote_addr);

}  // namespace fernwick::environment
