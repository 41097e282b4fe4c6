#include "environment/pprof.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <gperftools/profiler.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/strconv.h"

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

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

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

core::Error Cmdline(ResponseWriter& w, Request&) {
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  return w.Write(ReadFile("/proc/self/cmdline"));
}

core::Error CpuProfile(ResponseWriter& w, Request& r) {
  static std::atomic<bool> running{false};
  int64_t seconds = 30;
  if (std::string text = QueryValue(r.RequestURI(), "seconds"); !text.empty()) {
    core::Result<int64_t> parsed = core::ParseInt(text);
    if (!parsed.ok() || *parsed <= 0 || *parsed > kMaxProfileSeconds) {
      return NewHttpError(400, "seconds must be a whole number from 1 to 60");
    }
    seconds = *parsed;
  }
  if (running.exchange(true)) return NewHttpError(409, "a CPU profile is already being taken");
  char path[] = "/tmp/fernwick-cpu-XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) {
    running = false;
    return core::Error::FromErrno("mkstemp", errno);
  }
  close(fd);
  if (!ProfilerStart(path)) {
    running = false;
    unlink(path);
    return NewHttpError(501, "the CPU profiler could not start");
  }
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  ProfilerStop();
  running = false;
  std::string profile = ReadFile(path);
  unlink(path);
  w.Header().Set("Content-Type", "application/octet-stream");
  w.Header().Set("Content-Disposition", "attachment; filename=\"profile\"");
  return w.Write(profile);
}

#if defined(FERNWICK_TCMALLOC)
core::Error Heap(ResponseWriter& w, Request&) {
  std::string sample;
  MallocExtension::instance()->GetHeapSample(&sample);
  w.Header().Set("Content-Type", "application/octet-stream");
  w.Header().Set("Content-Disposition", "attachment; filename=\"heap\"");
  return w.Write(sample);
}
#else
core::Error Heap(ResponseWriter&, Request&) {
  return NewHttpError(501, "heap profiles need tcmalloc, which this build does not use");
}
#endif

core::Error Threads(ResponseWriter& w, Request&) {
  std::string out;
  DIR* dir = opendir("/proc/self/task");
  if (!dir) return core::Error::FromErrno("opendir /proc/self/task", errno);
  int count = 0;
  std::string lines;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    std::string name = ReadFile(std::string("/proc/self/task/") + entry->d_name + "/comm");
    if (!name.empty() && name.back() == '\n') name.pop_back();
    lines += std::string(entry->d_name) + " " + name + "\n";
    count++;
  }
  closedir(dir);
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  return w.Write("threads: " + std::to_string(count) + "\n" + lines);
}

core::Error Unavailable(ResponseWriter&, Request&) {
  return NewHttpError(501, "execution traces are not available in this runtime");
}

// Profiles show the process's memory, threads and command line and ask for no login: only peers on this
// host get them, whatever address the server listens on.
core::http::HandlerFunc LoopbackOnly(core::http::HandlerFunc handler) {
  return [handler = std::move(handler)](ResponseWriter& w, Request& r) -> core::Error {
    if (!IsLoopbackPeer(r.RemoteAddr())) return NewHttpError(403, "profiles are served to local peers only");
    return handler(w, r);
  };
}

}  // namespace

bool IsLoopbackPeer(std::string_view remote_addr) {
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

void AddPProfHandlers(core::http::Server& server) {
  server.Handle("/debug/pprof/")->HandleFunc("GET", LoopbackOnly(Index));
  server.Handle("/debug/pprof/cmdline")->HandleFunc("GET", LoopbackOnly(Cmdline));
  server.Handle("/debug/pprof/profile")->HandleFunc("GET", LoopbackOnly(CpuProfile));
  server.Handle("/debug/pprof/heap")->HandleFunc("GET", LoopbackOnly(Heap));
  server.Handle("/debug/pprof/goroutine")->HandleFunc("GET", LoopbackOnly(Threads));
  server.Handle("/debug/pprof/trace")->HandleFunc("GET", LoopbackOnly(Unavailable));
}

}  // namespace fernwick::environment
