// Profiling endpoints of the self-metrics server, under "/debug/pprof/": an index, the command line, a CPU
// profile over a number of seconds (gperftools' format, read by pprof), a heap sample where the build
// allocates through tcmalloc, and the list of the process's threads. What this build cannot give answers
// 501 with the reason. They answer peers on this host only (loopback addresses); others get 403.
#pragma once

#include <string>

#include "core/clock.h"
#include "core/close_signal.h"
#include "core/http/server.h"
#include "core/result.h"

namespace fernwick::environment {

// What the run time can tell about the process, shared by the endpoints and the diagnostics archive.
//
// A CPU profile of the whole process over `length` (gperftools' format, read by pprof); cut short when
// `stop` fires. Fails when another CPU profile is being taken: the profiler is process-wide.
core::Result<std::string> TakeCpuProfile(core::Duration length, const core::CloseSignal* stop = nullptr);
// A sample of live allocations where the build allocates through tcmalloc; an error saying why otherwise.
core::Result<std::string> TakeHeapSample();
// One line per thread of the process, "<tid> <name> <state> <user CPU> <system CPU>" with the CPU times as
// durations, behind the line "threads: <count>".
core::Result<std::string> ThreadTable();
// Why this run time has no execution traces.
inline constexpr const char* kNoTraces = "execution traces are not available in this runtime";

void AddPProfHandlers(core::http::Server& server);

// Whether a peer address ("host:port", "[v6 host]:port") is a loopback address: 127.0.0.0/8, ::1, or
// 127.0.0.0/8 mapped into IPv6.
bool IsLoopbackPeer(std::string_view remote_addr);

}  // namespace fernwick::environment
