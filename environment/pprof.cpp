/*
 * Serves profiling data about the running process over HTTP, and offers the same data through
 * plain functions to callers without a request. Every route is wrapped in a check of the peer's
 * address that runs before its handler. Handlers whose data can fail to arrive fetch it before
 * touching the response headers, so a failure can still become an error answer. Thread and command
 * line data come from /proc/self, while a CPU profile passes through a temporary file and is
 * guarded by one flag for the whole process.
 */
#include "environment/pprof.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <gperftools/profiler.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "configuration/load.h"
#include "core/duration.h"
#include "core/strconv.h"
#include "pipeline/input/system/proc/process_files.h"

#if defined(FERNWICK_TCMALLOC)
#include <gperftools/malloc_extension.h>
#endif

namespace fernwick::environment {
namespace {

using core::http::NewHttpError;
using core::http::Request;
using core::http::ResponseWriter;

// The longest CPU profile: the server's write timeout must outlast it.
constexpr int64_t kMaxProfileSeconds = 60;

// Reads to the end of the stream instead of asking for the size, which /proc files report as 0. A
// file that cannot be opened gives an empty string, the same as an empty file.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Returns the first match without percent-decoding. For "/x?a=1&seconds=5" and "seconds", the pair
// "a=1" is dropped and "5" is returned. A missing name, a bare name and an empty value all give an
// empty string.
std::string QueryValue(std::string_view uri, std::string_view name) {
  const size_t q = uri.find('?');
  if (q == std::string_view::npos) return {};
  std::string_view query = uri.substr(q + 1);
  while (!query.empty()) {
    const size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    const size_t eq = pair.find('=');
    if (pair.substr(0, eq) == name)
      return eq == std::string_view::npos ? "" : std::string(pair.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return {};
}

core::Error Index(ResponseWriter& w, Request&) {
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  return w.Write(
      "profiles:\n"
      "  cmdline    the command line of the process\n"
      "  profile    CPU profile (?seconds=N, default 30), gperftools format\n"
      "  heap       sample of live allocations (needs TCMALLOC_SAMPLE_PARAMETER; optimized builds only)\n"
      "  goroutine  the threads of the process\n");
}

// The kernel separates the arguments with NUL bytes, and they are sent as they are.
core::Error Cmdline(ResponseWriter& w, Request&) {
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  return w.Write(ReadFile("/proc/self/cmdline"));
}

// Holds the request open for the whole profile, as no stop signal is passed on. A bad length
// answers 400, and a profile that cannot be taken answers 409.
core::Error CpuProfile(ResponseWriter& w, Request& r) {
  int64_t seconds = 30;
  // "?seconds=" counts as absent and keeps the 30 seconds.
  if (std::string text = QueryValue(r.RequestURI(), "seconds"); !text.empty()) {
    core::Result<int64_t> parsed = core::ParseInt(text);
    if (!parsed.ok() || *parsed <= 0 || *parsed > kMaxProfileSeconds) {
      return NewHttpError(400, "seconds must be a whole number from 1 to 60");
    }
    seconds = *parsed;
  }
  core::Result<std::string> profile = TakeCpuProfile(std::chrono::seconds(seconds));
  if (!profile.ok()) return NewHttpError(409, std::string(profile.error().message()));
  w.Header().Set("Content-Type", "application/octet-stream");
  w.Header().Set("Content-Disposition", "attachment; filename=\"profile\"");
  return w.Write(*profile);
}

core::Error Heap(ResponseWriter& w, Request&) {
  core::Result<std::string> sample = TakeHeapSample();
  if (!sample.ok()) return NewHttpError(501, std::string(sample.error().message()));
  w.Header().Set("Content-Type", "application/octet-stream");
  w.Header().Set("Content-Disposition", "attachment; filename=\"heap\"");
  return w.Write(*sample);
}

// Passes the error on as it is, without choosing an HTTP status as the CPU and heap handlers do.
core::Error Threads(ResponseWriter& w, Request&) {
  core::Result<std::string> table = ThreadTable();
  if (!table.ok()) return table.error();
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  return w.Write(*table);
}

core::Error Unavailable(ResponseWriter&, Request&) { return NewHttpError(501, kNoTraces); }

// Profiles show the process's memory, threads and command line and ask for no login: only peers on this
// host get them, whatever address the server listens on.
core::http::HandlerFunc LoopbackOnly(core::http::HandlerFunc handler) {
  return [handler = std::move(handler)](ResponseWriter& w, Request& r) -> core::Error {
    if (!IsLoopbackPeer(r.RemoteAddr())) return NewHttpError(403, "profiles are served to local peers only");
    return handler(w, r);
  };
}

// One thread's line of the table; empty when the thread ended while it was read.
std::string ThreadLine(const std::string& tid, int64_t ticks_per_second) {
  const std::string stat = ReadFile("/proc/self/task/" + tid + "/stat");
  std::vector<std::string_view> fields;
  // The fields are views that may point into stat or scratch, so both must live until the line is
  // built.
  std::string scratch;
  // Index 14 is the highest one read below, hence at least 15 fields.
  if (!pipeline::input::system::proc::SplitStat(stat, fields, scratch) || fields.size() < 15) return {};
  // Multiplies before dividing to keep fractions of a second: 250 ticks at 100 per second give
  // 2500000000 ns, or 2.5 s. Text that is not a number counts as zero.
  auto cpu = [&](std::string_view ticks) {
    core::Result<int64_t> n = core::ParseInt(ticks);
    return core::FormatDuration(n.ok() ? std::chrono::nanoseconds(*n * 1000000000 / ticks_per_second)
                                       : core::Duration::zero());
  };
  std::string line = tid;
  for (const std::string_view part : {fields[1], fields[2]}) line.append(" ").append(part);
  return line + " " + cpu(fields[13]) + " " + cpu(fields[14]) + "\n";
}

}  // namespace

core::Result<std::string> TakeCpuProfile(core::Duration length, const core::CloseSignal* stop) {
  static std::atomic<bool> running{false};
  // Testing and setting in one atomic step keeps two simultaneous callers from both getting
  // through. Every return after this point has to clear the flag first, or no further profile
  // could be taken.
  if (running.exchange(true)) return core::Error("a CPU profile is already being taken");
  char path[] = "/tmp/fernwick-cpu-XXXXXX";
  // Writes the chosen name into path, which is why path is an array and not a pointer to a
  // literal.
  const int fd = mkstemp(path);
  if (fd < 0) {
    running = false;
    return core::Error::FromErrno("mkstemp", errno);
  }
  // Only the name is needed from here on; the profiler opens the file itself.
  close(fd);
  if (!ProfilerStart(path)) {
    running = false;
    unlink(path);
    return core::Error("the CPU profiler could not start");
  }
  if (stop != nullptr) {
    (void)stop->WaitFor(length);
  } else {
    std::this_thread::sleep_for(length);
  }
  // Stopping writes out the remaining samples, so the file is read only afterwards. The flag is
  // cleared after the stop, or another caller could try to start a profiler that is still active.
  // Clearing it before the read is fine, since each call has its own file.
  ProfilerStop();
  running = false;
  std::string profile = ReadFile(path);
  unlink(path);
  return profile;
}

#if defined(FERNWICK_TCMALLOC)
core::Result<std::string> TakeHeapSample() {
  std::string sample;
  MallocExtension::instance()->GetHeapSample(&sample);
  return sample;
}
#else
core::Result<std::string> TakeHeapSample() {
  return core::Error("heap profiles need tcmalloc, which this build does not use");
}
#endif

// Threads can end during the walk. Their empty lines are skipped and not counted, so the number in
// front matches the lines that follow.
core::Result<std::string> ThreadTable() {
  DIR* dir = opendir("/proc/self/task");
  if (!dir) return core::Error::FromErrno("opendir /proc/self/task", errno);
  const int64_t ticks = configuration::GetClkTck();
  int count = 0;
  std::string lines;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    std::string line = ThreadLine(entry->d_name, ticks);
    if (line.empty()) continue;
    lines += line;
    count++;
  }
  closedir(dir);
  return "threads: " + std::to_string(count) + "\n" + lines;
}

// Text that is not a numeric address, such as "localhost:80", gives false, so a peer that cannot
// be identified is refused.
bool IsLoopbackPeer(std::string_view remote_addr) {
  // Cuts at the last colon because IPv6 hosts contain colons themselves: "[::1]:4000" becomes
  // "[::1]", and then "::1" once the brackets are gone.
  std::string_view host = remote_addr.substr(0, remote_addr.rfind(':'));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  const std::string text(host);
  in_addr v4{};
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, text.c_str(), &v6) != 1) return false;
  if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
  return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
}

// The address check is applied per route, so a new route needs the LoopbackOnly wrapper too.
void AddPProfHandlers(core::http::Server& server) {
  server.Handle("/debug/pprof/")->HandleFunc("GET", LoopbackOnly(Index));
  server.Handle("/debug/pprof/cmdline")->HandleFunc("GET", LoopbackOnly(Cmdline));
  server.Handle("/debug/pprof/profile")->HandleFunc("GET", LoopbackOnly(CpuProfile));
  server.Handle("/debug/pprof/heap")->HandleFunc("GET", LoopbackOnly(Heap));
  server.Handle("/debug/pprof/goroutine")->HandleFunc("GET", LoopbackOnly(Threads));
  server.Handle("/debug/pprof/trace")->HandleFunc("GET", LoopbackOnly(Unavailable));
}

}  // namespace fernwick::environment
