#include "cmd/diag/signal_diag.h"

#include <fcntl.h>
#include <glob.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "core/duration.h"
#include "core/error.h"
#include "core/strconv.h"

namespace fernwick::cmd::diag {
namespace {

void Print(FILE* to, const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), to);
  std::fflush(to);
}

std::string ErrnoText(int errnum) { return std::string(core::Error::FromErrno("", errnum).message()); }

// The paths of complete archives in `root`, in ascending byte order.
std::vector<std::string> Archives(const std::string& root) {
  std::string pattern = root;
  while (!pattern.empty() && pattern.back() == '/') pattern.pop_back();
  pattern += "/diag-*.tar.gz";
  glob_t found{};
  const int rc = ::glob(pattern.c_str(), GLOB_NOSORT, nullptr, &found);
  std::vector<std::string> paths;
  if (rc == 0) {
    for (size_t i = 0; i < found.gl_pathc; i++) paths.emplace_back(found.gl_pathv[i]);
  } else if (rc != GLOB_NOMATCH) {
    Print(stderr, "failed to glob. " + std::string(rc == GLOB_NOSPACE ? "out of memory" : "read error") + "\n");
  }
  ::globfree(&found);
  std::sort(paths.begin(), paths.end());
  return paths;
}

std::string BaseName(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

int Stream(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    Print(stderr, "failed to open " + path + ". " + ErrnoText(errno));
    return 1;
  }
  char buf[64 * 1024];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      Print(stderr, "failed to copy " + path + ". " + ErrnoText(errno));
      ::close(fd);
      return 1;
    }
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(STDOUT_FILENO, buf + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        Print(stderr, "failed to copy " + path + ". " + ErrnoText(errno));
        ::close(fd);
        return 1;
      }
      done += w;
    }
  }
  if (::close(fd) != 0) Print(stderr, "failed to close " + path + ". " + ErrnoText(errno));
  if (::unlink(path.c_str()) != 0) Print(stderr, "failed to remove " + path + ". " + ErrnoText(errno));
  return 0;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

DiagOptions DiagOptionsFromEnvironment() {
  DiagOptions options;
  if (const char* pid = std::getenv("FERNWICK_DIAG_PID"); pid != nullptr && *pid != '\0') {
    core::Result<int64_t> n = core::ParseInt(pid, 10, 32);
    if (n.ok() && *n > 0) options.daemon = static_cast<pid_t>(*n);
  }
  if (const char* root = std::getenv("FERNWICK_DIAG_ROOT"); root != nullptr && *root != '\0') options.root = root;
  if (const char* limit = std::getenv("FERNWICK_DIAG_TIMEOUT"); limit != nullptr && *limit != '\0') {
    core::Result<core::Duration> d = core::ParseDuration(limit);
    if (d.ok() && d->count() > 0) options.limit = *d;
  }
  return options;
}

bool IsFernwickMonitor(pid_t pid) {
  const std::string proc = "/proc/" + std::to_string(pid);
  const std::string cmdline = ReadFile(proc + "/cmdline");
  std::vector<std::string> args;
  for (size_t start = 0; start < cmdline.size();) {
    const size_t end = std::min(cmdline.find('\0', start), cmdline.size());
    args.push_back(cmdline.substr(start, end - start));
    start = end + 1;
  }
  if (args.size() < 2 || args[1] != "monitor") return false;
  if (BaseName(args[0]) == "fernwick") return true;
  struct stat theirs, ours;
  return ::stat((proc + "/exe").c_str(), &theirs) == 0 && ::stat("/proc/self/exe", &ours) == 0 &&
         theirs.st_dev == ours.st_dev && theirs.st_ino == ours.st_ino;
}

int signalDiag(bool stream, const DiagOptions& options) {
  if (::getpid() == options.daemon) {
    Print(stderr, "cannot collect diag, when current pid is " + std::to_string(options.daemon) + "\n");
    return 1;
  }
  if (!IsFernwickMonitor(options.daemon)) {
    Print(stderr, "cannot collect diag, process " + std::to_string(options.daemon) + " is not fernwick monitor\n");
    return 1;
  }
  const core::Time start = core::SystemClock().Now();
  if (::kill(options.daemon, SIGUSR1) != 0) {
    Print(stderr, "failed to signal process " + std::to_string(options.daemon) + ". " + ErrnoText(errno) + "\n");
    return 1;
  }
  Print(stderr, "collecting (can take few minutes)...");
  const std::string reference =
      "diag-" + std::to_string(std::chrono::floor<std::chrono::seconds>(start).time_since_epoch().count());
  while (true) {
    if (start + options.limit < core::SystemClock().Now()) {
      Print(stdout, "\ntimed out waiting for diag\n");
      return 1;
    }
    std::string found;
    for (const std::string& path : Archives(options.root)) {
      if (BaseName(path) >= reference) {
        found = path;
        break;
      }
    }
    if (found.empty()) {
      Print(stderr, ".");
      std::this_thread::sleep_for(options.pause);
      continue;
    }
    Print(stderr, "\n");
    if (!stream) {
      Print(stderr, "\n\ncollected diag " + found + "\n");
      return 0;
    }
    return Stream(found);
  }
}

}  // namespace fernwick::cmd::diag
