// Process statistics and socket tables: one poll of the process statistics over a synthetic proc directory
// of 5,000 processes and over the live host, and the reading of a socket table of 100,000 lines, with the
// number of allocations each line costs once the table's maps have grown.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <fstream>

#include "bench/allocations.h"
#include "pipeline/event.h"
#include "pipeline/input/system/netsockettable/input.h"
#include "pipeline/input/system/netsockettable/table.h"
#include "pipeline/input/system/proc/input.h"
#include "testing/system_fakes.h"

namespace {

using namespace std::chrono_literals;
namespace system = fernwick::pipeline::input::system;
namespace sockets = fernwick::pipeline::input::system::netsockettable;
using fernwick::pipeline::BackgroundCtx;
using fernwick::pipeline::EventFields;
using fernwick::pipeline::Input;

// Sets both the size of the made-up tree and the item count of its benchmark, so the two stay in
// step. Pids run from 1000 to 5999.
constexpr int kProcesses = 5000;

// A fmt format string: {0} is the pid and {1} the voluntary context switch count. A literal brace
// added here would have to be doubled.
constexpr const char* kStatus =
    "Name:\tapp\nUmask:\t0022\nState:\tS "
    "(sleeping)\nTgid:\t{0}\nNgid:\t0\nPid:\t{0}\nPPid:\t1\nTracerPid:\t0\n"
    "Uid:\t1000\t1000\t1000\t1000\nGid:\t1000\t1000\t1000\t1000\nFDSize:\t64\nGroups:\t \nNStgid:\t{0}\n"
    "NSpid:\t{0}\nNSpgid:\t{0}\nNSsid:\t{0}\nVmPeak:\t  120060 kB\nVmSize:\t  120060 kB\nVmLck:\t       0 "
    "kB\n"
    "VmPin:\t       0 kB\nVmHWM:\t   11784 kB\nVmRSS:\t   11784 kB\nRssAnon:\t    5112 kB\n"
    "RssFile:\t    6672 kB\nRssShmem:\t       0 kB\nVmData:\t    8360 kB\nVmStk:\t     132 kB\n"
    "VmExe:\t      20 kB\nVmLib:\t    1528 kB\nVmPTE:\t      44 kB\nVmSwap:\t       0 kB\n"
    "HugetlbPages:\t       0 kB\nCoreDumping:\t0\nTHP_enabled:\t1\nThreads:\t1\nSigQ:\t0/96347\n"
    "SigPnd:\t0000000000000000\nShdPnd:\t0000000000000000\nSigBlk:\t0000000000000000\n"
    "SigIgn:\t0000000000001000\nSigCgt:\t0000000180004a02\nCapInh:\t0000000000000000\n"
    "CapPrm:\t0000000000000000\nCapEff:\t0000000000000000\nCapBnd:\t000001ffffffffff\n"
    "CapAmb:\t0000000000000000\nNoNewPrivs:\t0\nSeccomp:\t0\nSeccomp_filters:\t0\n"
    "Speculation_Store_Bypass:\tvulnerable\nCpus_allowed:\tff\nCpus_allowed_list:\t0-7\n"
    "Mems_allowed:\t00000000,00000001\nMems_allowed_list:\t0\nvoluntary_ctxt_switches:\t{1}\n"
    "nonvoluntary_ctxt_switches:\t3\n";

// A proc directory of kProcesses processes of one thread each, with every file a poll reads.
class ProcTree {
 public:
  // Writes seven files per process, 35,000 in all. They never change afterwards, so successive
  // polls read the same per-process counters.
  ProcTree() {
    for (int i = 0; i < kProcesses; i++) {
      const std::string pid = std::to_string(1000 + i);
      // These are the first 22 fields of a proc stat line, up to the start time. User time, system
      // time and start time depend on i, so process 7 gets 107, 57 and 10007 ticks.
      std::string stat = fmt::format("{} (app-{}) S 1 {} {} 0 -1 4194560 1234 0 0 0 {} {} 0 0 20 0 1 0 {}",
                                     pid, i, pid, pid, 100 + i, 50 + i, 10000 + i);
      // Adds 30 filler fields to the 22 above, giving the 52 fields of a Linux stat line.
      for (int f = 22; f < 52; f++) stat += " 94689741922304";
      tree_.File(pid + "/stat", stat + "\n");
      tree_.File(pid + "/status", fmt::format(kStatus, pid, i));
      tree_.File(pid + "/io",
                 "rchar: 6976\nwchar: 100\nsyscr: 10\nsyscw: 3\nread_bytes: 4096\n"
                 "write_bytes: 0\ncancelled_write_bytes: 0\n");
      // The explicit length keeps the NUL bytes that separate the arguments: 13 + 8 + 12 = 33.
      // Without it the string would end at the first NUL, after /usr/bin/app.
      tree_.File(pid + "/cmdline", std::string("/usr/bin/app\0--serve\0--port=8080\0", 33));
      tree_.File(pid + "/cpuset", "/kubepods/burstable/pod0123/abcdef\n");
      tree_.File(pid + "/oom_score", "667\n");
      // A process with one thread has a single task entry, whose id is the pid itself, so the same
      // status text serves again.
      tree_.File(pid + "/task/" + pid + "/status", fmt::format(kStatus, pid, i));
    }
  }
  const std::string& path() const { return tree_.path(); }

 private:
  system::fakes::Tree tree_;
};

// One cycle: the snapshot, its comparison with the previous one and every event handed out.
size_t RunCycle(Input& in) {
  // Counts the successful calls only. The first result that is not ok ends the cycle, whatever its
  // reason.
  size_t events = 0;
  while (in.Next(BackgroundCtx()).ok()) events++;
  return events;
}

// The CPU column is the poll's CPU time on the benchmark's thread.
void BM_ProcPollSynthetic(benchmark::State& state) {
  // Static because the library may call this function several times while it settles the iteration
  // count. The tree is then written once, outside the timed loop.
  static ProcTree tree;
  auto info = std::make_shared<system::fakes::FakeInfo>();
  int64_t total = 1000;
  info->SetCPU({.CpuTotal = total, .CpuCount = 8, .UpTimeSeconds = 100000});
  EventFields base;
  std::shared_ptr<Input> in =
      *system::proc::NewProcStatsInput(info, {}, 30s, tree.path(), base, 100, false, "linux.process.");
  // After SkipWithError the loop below runs no iterations, so a failed start is reported as an
  // error and not as a very fast poll.
  if (!in->Initialize(BackgroundCtx()).ok()) state.SkipWithError("initialize");
  size_t events = 0;
  for (auto _ : state) {
    // The total grows by 800 before it is stored, so the first timed poll sees 1800 and the next
    // 2600. A fixed total would leave no elapsed CPU time between two snapshots.
    info->SetCPU({.CpuTotal = total += 800, .CpuCount = 8, .UpTimeSeconds = 100000});
    events = RunCycle(*in);
  }
  // The events of the last cycle only, not a sum; compare it with kProcesses to see how many
  // processes were handed out.
  state.counters["processes"] = static_cast<double>(events);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kProcesses);
}
BENCHMARK(BM_ProcPollSynthetic)->Unit(benchmark::kMillisecond);

void BM_ProcPollLiveHost(benchmark::State& state) {
  std::shared_ptr<const system::Info> info = *system::NewSystemInfo("/proc");
  EventFields base;
  std::shared_ptr<Input> in =
      *system::proc::NewProcStatsInput(info, {}, 30s, "/proc", base, 100, true, "linux.process.");
  if (!in->Initialize(BackgroundCtx()).ok()) state.SkipWithError("initialize");
  size_t events = 0;
  for (auto _ : state) events = RunCycle(*in);
  // The host decides how many processes there are, so this count is needed to read the time, and
  // no item rate is set.
  state.counters["processes"] = static_cast<double>(events);
}
BENCHMARK(BM_ProcPollLiveHost)->Unit(benchmark::kMillisecond);

constexpr int kLines = 100000;

// A busy host's tcp table: 200 listeners, then connections of 2,000 peers, half of them to the listeners.
class SocketTable {
 public:
  SocketTable() {
    std::ofstream out(dir_.Path("tcp"));
    out << "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout "
           "inode\n";
    for (int i = 0; i < kLines; i++) {
      // Peers repeat every 2,000 lines. The number is split into the last two address bytes, so
      // peer 1000 is 10.0.3.232.
      const int peer = i % 2000;
      std::string local, remote, state;
      if (i < 200) {
        local = fmt::format("0500000A:{:04X}", 8000 + i);
        remote = "00000000:0000";
        state = "0A";
      } else if (i % 2 == 0) {
        local = fmt::format("0500000A:{:04X}", 8000 + i % 200);
        remote = fmt::format("{:02X}{:02X}000A:{:04X}", peer % 256, peer / 256, 30000 + i % 30000);
        state = "01";
      } else {
        // An outgoing connection to port 443 (01BB). Local ports stay between 32768 and 60767,
        // above the listeners' 8000 to 8199, so it can't be taken for an incoming one.
        local = fmt::format("0500000A:{:04X}", 32768 + i % 28000);
        remote = fmt::format("{:02X}{:02X}000A:01BB", peer % 256, peer / 256);
        // Odd lines divisible by 7 are in TIME_WAIT (06), the others established (01).
        state = i % 7 == 0 ? "06" : "01";
      }
      out << fmt::format(
          "{:>6}: {} {} {} 00000000:00000000 00:00000000 00000000  1000        0 {} 1 "
          "0000000000000000 20 4 30 10 -1\n",
          i, local, remote, state, 100000 + i);
    }
  }
  const std::string& path() const { return dir_.path(); }

 private:
  fernwick::testing::TempDir dir_;
};

SocketTable& Table() {
  // Built on first use and shared by both socket benchmarks, so a run filtered to other benchmarks
  // doesn't write the table.
  static SocketTable table;
  return table;
}

// Reading the table into its listeners and groups; the maps keep their memory from one reading to the next.
void BM_SocketTableRead(benchmark::State& state) {
  const bool group = state.range(0) != 0;
  const std::string path = Table().path() + "/tcp";
  sockets::table t;
  std::string buffer;
  sockets::tableSizes sizes;
  // An untimed first reading with empty sizes lets the maps grow. Its results then become the
  // sizes passed to the timed readings, and allocations are counted only from there.
  if (!t.Read(path, "tcp", sizes, group, buffer)) state.SkipWithError("read");
  sizes = {t.groups.size(), t.listen.size()};
  const int64_t before = fernwick::bench::Allocations();
  for (auto _ : state) {
    t.Read(path, "tcp", sizes, group, buffer);
    benchmark::DoNotOptimize(t.groups.size());
  }
  // An average over every line of every timed reading: 100,000 allocations in one reading would
  // show as 1.
  state.counters["allocs_per_line"] = static_cast<double>(fernwick::bench::Allocations() - before) /
                                      (static_cast<double>(state.iterations()) * kLines);
  state.counters["groups"] = static_cast<double>(t.groups.size());
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kLines);
}
BENCHMARK(BM_SocketTableRead)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

// A whole cycle of the input: the four tables read, and one event per listener and group.
void BM_SocketTableCycle(benchmark::State& state) {
  std::shared_ptr<sockets::IPResolver> resolver = sockets::NewIPResolver();
  // Only even peers get a name. Incoming connections sit on even lines and so have even peers,
  // which all resolve, while the odd peers of outgoing connections find no entry.
  for (int peer = 0; peer < 2000; peer += 2)
    resolver->Store(fmt::format("10.0.{}.{}", peer / 256, peer % 256), "pod");
  EventFields base;
  std::shared_ptr<Input> in =
      *sockets::NewNetSocketTableInput({}, 30s, base, Table().path(), resolver, state.range(0) != 0);
  if (!in->Initialize(BackgroundCtx()).ok()) state.SkipWithError("initialize");
  size_t events = 0;
  for (auto _ : state) events = RunCycle(*in);
  state.counters["events"] = static_cast<double>(events);
  // Counts the lines of the tcp file, the only table written to the directory.
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kLines);
}
BENCHMARK(BM_SocketTableCycle)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

}  // namespace
