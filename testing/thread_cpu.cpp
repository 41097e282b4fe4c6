/*
 * Reads counters out of /proc as text and returns them as plain numbers. The two per-thread
 * functions share one directory walk and differ only in the callback that reads a thread's file;
 * the others each read one process-wide entry. No state is kept between calls, so a caller
 * measures an interval by subtracting two readings.
 */
#include "testing/thread_cpu.h"

#include <dirent.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

namespace fernwick::testing {

namespace {

// Adds what `add` finds in the directory of each thread whose name begins with `prefix`.
template <typename Add>
int64_t SumOverThreads(std::string_view prefix, pid_t pid, Add add) {
  // Only threads alive during the walk are counted, so a total can drop between calls when a
  // matching thread exits.
  int64_t total = 0;
  const std::string tasks = pid == 0 ? "/proc/self/task" : "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = ::opendir(tasks.c_str());
  if (dir == nullptr) return 0;
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    const std::string task = tasks + "/" + e->d_name;
    std::string comm;
    std::getline(std::ifstream(task + "/comm"), comm);
    // The kernel cuts thread names to 15 characters, so a longer prefix matches nothing.
    if (comm.rfind(prefix, 0) != 0) continue;
    total += add(task);
  }
  ::closedir(dir);
  return total;
}

}  // namespace

int64_t ThreadsCpuNanos(std::string_view prefix, pid_t pid) {
  return SumOverThreads(prefix, pid, [](const std::string& task) {
    int64_t ns = 0;
    // The first number is time spent on the CPU; if the thread has gone, ns stays 0.
    std::ifstream(task + "/schedstat") >> ns;
    return ns;
  });
}

int64_t ThreadsSwitches(std::string_view prefix, pid_t pid) {
  return SumOverThreads(prefix, pid, [](const std::string& task) {
    int64_t n = 0;
    std::ifstream status(task + "/status");
    for (std::string line; std::getline(status, line);) {
      // Matches both the voluntary_ and nonvoluntary_ lines, which are added together.
      if (line.find("ctxt_switches:") != std::string::npos) n += std::stoll(line.substr(line.find(':') + 1));
    }
    return n;
  });
}

double ProcessCpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The fields after the command, which is in parentheses and may hold blanks: state is field 3, utime 14.
  std::istringstream rest(stat.substr(stat.rfind(')') + 2));
  std::string field;
  // Eleven reads consume fields 3 to 13, leaving utime (14) and stime (15) next.
  for (int i = 3; i < 14; i++) rest >> field;
  double utime = 0, stime = 0;
  rest >> utime >> stime;
  return (utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

int64_t ProcessStatus(pid_t pid, std::string_view key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    // Requiring the colon keeps "Vm" from matching "VmRSS:".
    if (line.size() > key.size() && line.compare(0, key.size(), key) == 0 && line[key.size()] == ':') {
      return std::stoll(line.substr(key.size() + 1));
    }
  }
  return 0;
}

int64_t OpenDescriptors(pid_t pid) {
  namespace fs = std::filesystem;
  std::error_code ec;
  int64_t n = 0;
  // The error_code overloads end the loop instead of throwing if the process exits.
  for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end;
       it.increment(ec)) {
    n++;
  }
  return n;
}

}  // namespace fernwick::testing
