/*
 * Tests the process input against a synthetic proc directory and a fake CPU clock, and once
 * against the host's own /proc. A typical case writes the process files, calls Initialize, which
 * takes the first reading, then moves the fake CPU counter, rewrites the files and drains one
 * cycle of events. Growth and percentages come from comparing two readings, so a process is
 * expected in a cycle only if the reading before it had the process too. The fake clock is shared
 * with the inputs already built, so the order of SetCPU, Initialize and Next decides what each
 * reading sees.
 */
#include "pipeline/input/system/proc/input.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <map>
#include <set>
#include <thread>

#include "pipeline/event.h"
#include "testing/system_fakes.h"
#include "testing/process.h"

namespace fernwick::pipeline::input::system::proc {
namespace {

using namespace std::chrono_literals;

// One process of a synthetic proc directory.
struct Proc {
  std::string pid;
  // The defaults describe an ordinary process: a session other than 0 and some system time keep it
  // from being taken for a system thread. A starttime of 36000 ticks is 360 seconds after boot at
  // 100 ticks a second.
  int64_t session = 7, tty = 0, utime = 0, stime = 1, minflt = 0, starttime = 36000;
  int64_t rchar = -1;  // -1: no io file
  int64_t vmrssKiB = 0;
  std::vector<std::string> capEff = {"0000000000000001"};  // one status file per thread
  std::string comm = "app";
};

// Lays out the directory of one process; writing the same pid again stands for a later state of
// it. utime is also written as the voluntary context switches, so both counters grow by the same
// amount between two writes.
void Write(const fakes::Tree& tree, const Proc& p) {
  // 52 fields, as the kernel writes them.
  std::string stat = fmt::format("{} ({}) S 1 {} {} {} -1 4194560 {} 0 0 0 {} {} 0 0 20 0 1 0 {}", p.pid,
                                 p.comm, p.pid, p.session, p.tty, p.minflt, p.utime, p.stime, p.starttime);
  // The format above ends with starttime, index 21; 30 more fields bring the line to 52. The guest
  // times at 42 and 43 are thus a constant 9 and show no growth.
  for (int i = 22; i < 52; i++) stat += " 9";
  tree.File(p.pid + "/stat", stat + "\n");
  tree.File(p.pid + "/status", fmt::format("Name:\t{}\nUid:\t1\t2\t3\t4\nVmRSS:\t{} kB\nThreads:\t1\n"
                                           "voluntary_ctxt_switches:\t{}\n",
                                           p.comm, p.vmrssKiB, p.utime));
  // The length is given because the text holds NULs: 5 + 1 + 2 + 1 = 9 bytes. The literal is split
  // after the first NUL because \010 in one piece would be read as a single octal escape.
  tree.File(p.pid + "/cmdline", std::string("sleep\0"
                                            "10\0",
                                            9));
  tree.File(p.pid + "/cpuset", "/docker/abc\n");
  tree.File(p.pid + "/oom_score", "666\n");
  if (p.rchar >= 0) tree.File(p.pid + "/io", fmt::format("rchar: {}\nwchar: 0\n", p.rchar));
  // Cleared first, so that a rewrite with fewer threads leaves no status file of an earlier one to
  // be merged into the masks.
  tree.Remove(p.pid + "/task");
  for (size_t t = 0; t < p.capEff.size(); t++) {
    tree.File(fmt::format("{}/task/{}/status", p.pid, 1000 + t), "CapEff:\t" + p.capEff[t] + "\n");
  }
}

// The events of one cycle, by pid.
std::map<std::string, EventPtr> Cycle(Input& in) {
  // Calls Next until it answers kNoData, which marks the end of a cycle. Any other error fails the
  // test but still returns the events gathered so far, so the loop ends either way.
  std::map<std::string, EventPtr> events;
  while (true) {
    core::Result<EventPtr> e = in.Next(BackgroundCtx());
    if (!e.ok()) {
      EXPECT_TRUE(e.error().Is(core::ErrorKind::kNoData)) << e.error().message();
      return events;
    }
    // Copied out before the event is moved into the map, since the text belongs to the event.
    const std::string pid = *(*e)->Fields.Find("pid")->text();
    events[pid] = std::move(*e);
  }
}

double Metric(const Event& e, std::string_view name) {
  for (const EventMetricValue& m : e.Metrics) {
    if (m.Name == name) return m.Value;
  }
  // Fails the test without stopping it, so the remaining expectations are still checked.
  ADD_FAILURE() << "no metric " << name;
  return -1;
}

std::string Field(const Event& e, std::string_view name) {
  const FieldValue* v = e.Fields.Find(name);
  // A missing field reads differently from one that is present but empty.
  return v == nullptr ? "<absent>" : v->String();
}

class ProcStatsInputTest : public ::testing::Test {
 protected:
  // Builds an input over tree_ and info_ with a 30 second period and one base field. It reads
  // nothing by itself here: the tests call Initialize once the files and the CPU counter are in
  // place.
  std::shared_ptr<Input> NewInput(int64_t clkTck = 100, bool includeSystemThreads = false,
                                  EventAnnotations annotations = {}) {
    EventFields base;
    base.V.emplace("cluster", "c1");
    return *NewProcStatsInput(info_, std::move(annotations), 30s, tree_.path(), base, clkTck,
                              includeSystemThreads, "linux.process.");
  }

  fakes::Tree tree_;
  // Shared with the inputs, so a SetCPU after NewInput changes what their next reading sees.
  std::shared_ptr<fakes::FakeInfo> info_ = std::make_shared<fakes::FakeInfo>();
};

// Follows four processes over two readings: one that grows, one without a start time, one that
// appears and one that ends. It then checks how a poll without CPU progress affects the following
// one.
TEST_F(ProcStatsInputTest, EachProcessAgainstItsPreviousReading) {
  info_->SetCPU({.CpuTotal = 1000, .CpuCount = 4, .UpTimeSeconds = 3600});
  Write(tree_, {.pid = "100",
                .utime = 10,
                .stime = 4,
                .minflt = 7,
                .rchar = 100,
                .vmrssKiB = 1024,
                .capEff = {"0000000000000001", "0000000000000002"}});
  Write(tree_, {.pid = "101", .starttime = 0});
  Write(tree_, {.pid = "300"});
  std::shared_ptr<Input> in = NewInput();
  // A second input over the same files, with a tick rate of 0. It has its own previous reading, so
  // polling the first input does not use up its interval.
  std::shared_ptr<Input> noTicks = NewInput(0);
  core::Result<std::shared_ptr<const PipelineConfiguration>> conf = in->Initialize(BackgroundCtx());
  ASSERT_TRUE(conf.ok());
  EXPECT_EQ((*conf)->Polling, 30s);
  EXPECT_EQ((*conf)->Streaming, StreamingType::continuous);
  ASSERT_TRUE(noTicks->Initialize(BackgroundCtx()).ok());

  // 400 ticks of 4 CPUs later: 100 grew by 50 ticks of user time and its system time went down; 200 is
  // new and 300 has ended.
  info_->SetCPU({.CpuTotal = 1400, .CpuCount = 4, .UpTimeSeconds = 3700});
  Write(tree_, {.pid = "100",
                .utime = 60,
                .stime = 2,
                .minflt = 9,
                .rchar = 150,
                .vmrssKiB = 2048,
                .capEff = {"0000000000000001", "0000000000000002"}});
  Write(tree_, {.pid = "101", .utime = 4, .starttime = 0});
  Write(tree_, {.pid = "200"});
  tree_.Remove("300");
  std::map<std::string, EventPtr> events = Cycle(*in);
  // Only 100 and 101 are in both readings; 200 has nothing to be compared with yet.
  ASSERT_EQ(events.size(), 2u);
  ASSERT_TRUE(events.count("100"));
  const Event& e = *events["100"];

  ASSERT_EQ(e.Metrics.size(), 45u);
  EXPECT_EQ(e.Metrics[0].Name, "linux.process.cpu_user_percent");
  EXPECT_EQ(e.Metrics[44].Name, "linux.process.nonvoluntary_ctxt_switches");
  // 400 ticks over 4 CPUs are 100 ticks of each CPU, and 50 ticks of user time are 50 percent of
  // one CPU. The system time fell from 4 to 2 and is reported as 0, not as a negative share.
  EXPECT_EQ(Metric(e, "linux.process.cpu_user_percent"), 50);
  EXPECT_EQ(Metric(e, "linux.process.cpu_system_percent"), 0);
  // The start time is 36000 / 100 = 360 seconds after boot, and the up time is that of the current
  // reading, which gives 3340.
  EXPECT_EQ(Metric(e, "linux.process.uptime_sec"), 3700 - 360);
  // Cumulative counters are reported as growth: 150 - 100 here, 9 - 7 for minflt and 60 - 10 for
  // the context switches. The ones from vmrss on are current values.
  EXPECT_EQ(Metric(e, "linux.process.io_rchar"), 50);
  EXPECT_EQ(Metric(e, "linux.process.minflt"), 2);
  EXPECT_EQ(Metric(e, "linux.process.voluntary_ctxt_switches"), 50);
  EXPECT_EQ(Metric(e, "linux.process.vmrss"), 2048 * 1024);
  EXPECT_EQ(Metric(e, "linux.process.session"), 7);
  EXPECT_EQ(Metric(e, "linux.process.oom_score"), 666);
  EXPECT_EQ(Metric(e, "linux.process.uid_effective"), 2);

  std::map<std::string, std::string> fields;
  for (const auto& [name, value] : e.Fields.V) fields[name] = value.String();
  // Compares the whole map, so an unexpected field fails too. The two threads' masks 1 and 2 unite
  // to 3; the sets their status files do not mention stay at zero.
  EXPECT_EQ(fields, (std::map<std::string, std::string>{
                        {"pid", "100"},
                        {"comm", "app"},
                        {"state", "S"},
                        {"ppid", "1"},
                        {"pgrp", "100"},
                        {"starttime", "36000"},
                        {"cpuset", "/docker/abc"},
                        {"cmdline", "sleep 10 "},
                        {"task_status_taskmax__capinh", "0000000000000000"},
                        {"task_status_taskmax__capprm", "0000000000000000"},
                        {"task_status_taskmax__capeff", "0000000000000003"},
                        {"task_status_taskmax__capbnd", "0000000000000000"},
                        {"task_status_taskmax__capamb", "0000000000000000"},
                    }));
  // The comparison above goes through String(), which would hide a start time that had become
  // text.
  EXPECT_TRUE(std::holds_alternative<int64_t>(e.Fields.Find("starttime")->variant()));
  EXPECT_EQ(e.Annotations().Source, tree_.path());
  EXPECT_EQ(e.Annotations().Type, "proc_stats");
  EXPECT_EQ(e.BaseFields()->Find("period_sec")->String(), "30");
  EXPECT_EQ(e.BaseFields()->Find("cluster")->String(), "c1");

  // Without a start time, or without the clock's tick rate, a process has no age; without an io file, no
  // I/O.
  EXPECT_EQ(Metric(*events["101"], "linux.process.uptime_sec"), 0);
  EXPECT_EQ(Metric(*events["101"], "linux.process.io_rchar"), 0);
  EXPECT_EQ(Metric(*events["101"], "linux.process.cpu_user_percent"), 4);
  // Its last reading was taken at a CPU total of 1000, so this cycle covers the same 400 ticks.
  std::map<std::string, EventPtr> untimed = Cycle(*noTicks);
  ASSERT_TRUE(untimed.count("100"));
  EXPECT_EQ(Metric(*untimed["100"], "linux.process.uptime_sec"), 0);

  // A poll in which the host's CPUs did not advance reports nothing, and still becomes the reading that
  // the next poll compares with.
  Write(tree_, {.pid = "100", .utime = 100});
  // The CPU total is still 1400, so there is no interval to divide by.
  EXPECT_TRUE(Cycle(*in).empty());
  info_->SetCPU({.CpuTotal = 1800, .CpuCount = 4});
  Write(tree_, {.pid = "100", .utime = 120});
  events = Cycle(*in);
  ASSERT_TRUE(events.count("100"));
  // 120 - 100 = 20 ticks out of 100 for each CPU. Had the empty poll not been kept as a reading,
  // the growth would count from 60 and give 60.
  EXPECT_EQ(Metric(*events["100"], "linux.process.cpu_user_percent"), 20);
  EXPECT_TRUE(events.count("200"));
}

// The start time tells two processes with the same pid apart. The first poll after the change
// reports nothing, and the newcomer is then measured from its own reading: 40 - 30 = 10 ticks of
// 100.
TEST_F(ProcStatsInputTest, AProcessIDTakenOverByANewProcessStartsAfresh) {
  info_->SetCPU({.CpuTotal = 1000, .CpuCount = 1});
  Write(tree_, {.pid = "100", .utime = 500, .starttime = 100});
  std::shared_ptr<Input> in = NewInput();
  ASSERT_TRUE(in->Initialize(BackgroundCtx()).ok());

  info_->SetCPU({.CpuTotal = 1100, .CpuCount = 1});
  Write(tree_, {.pid = "100", .utime = 30, .starttime = 900, .comm = "newcomer"});
  EXPECT_TRUE(Cycle(*in).empty());

  info_->SetCPU({.CpuTotal = 1200, .CpuCount = 1});
  Write(tree_, {.pid = "100", .utime = 40, .starttime = 900, .comm = "newcomer"});
  std::map<std::string, EventPtr> events = Cycle(*in);
  ASSERT_TRUE(events.count("100"));
  EXPECT_EQ(Field(*events["100"], "comm"), "newcomer");
  EXPECT_EQ(Metric(*events["100"], "linux.process.cpu_user_percent"), 10);
}

// Names that are not numbers, a plain file and unusable stat lines give no process. Both 2 and 3
// have session 0 and no terminal, but 3 has used system time and is reported even without system
// threads.
TEST_F(ProcStatsInputTest, WhichDirectoriesAreProcesses) {
  info_->SetCPU({.CpuTotal = 1000, .CpuCount = 1});
  const std::vector<Proc> procs = {
      {.pid = "1"},
      {.pid = "2", .session = 0, .tty = 0, .stime = 0, .comm = "kthreadd"},
      {.pid = "3", .session = 0, .tty = 0, .stime = 5, .comm = "ksoftirqd/0"},
      {.pid = "12a"},
      {.pid = "self"},
  };
  for (const Proc& p : procs) Write(tree_, p);
  tree_.File("4", "a file");
  // SplitStat does not give the line's last field, so the indexes end at 13, one short of the
  // system time.
  tree_.File("5/stat", "5 (short) S 1 5 5 0 -1 0 0 0 0 0 0 0\n");  // 14 fields
  tree_.File("6/stat", "6 (cut");

  struct Case {
    bool includeSystemThreads;
    std::set<std::string> pids;
  } cases[] = {{false, {"1", "3"}}, {true, {"1", "2", "3"}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.includeSystemThreads);
    std::shared_ptr<Input> in = NewInput(100, c.includeSystemThreads);
    // The case before left the counter at 2000; without this reset the second input would see no
    // CPU progress and report nothing.
    info_->SetCPU({.CpuTotal = 1000, .CpuCount = 1});
    ASSERT_TRUE(in->Initialize(BackgroundCtx()).ok());
    info_->SetCPU({.CpuTotal = 2000, .CpuCount = 1});
    std::set<std::string> pids;
    for (const auto& [pid, e] : Cycle(*in)) pids.insert(pid);
    EXPECT_EQ(pids, c.pids);
  }
}

// Covers a directory that is missing at the start, one that vanishes between polls, annotations
// given by the caller, and Close in the middle of a cycle.
TEST_F(ProcStatsInputTest, AnUnlistableDirectoryAndClosing) {
  info_->SetCPU({.CpuTotal = 1000, .CpuCount = 1});
  Write(tree_, {.pid = "100", .utime = 10});
  EventFields none;
  std::shared_ptr<Input> missing =
      *NewProcStatsInput(info_, {}, 30s, tree_.path() + "/missing", none, 100, false, "");
  core::Result<std::shared_ptr<const PipelineConfiguration>> failed = missing->Initialize(BackgroundCtx());
  ASSERT_FALSE(failed.ok());
  EXPECT_NE(failed.error().message().find("missing"), std::string_view::npos);

  std::shared_ptr<Input> in = NewInput(100, false, {.Source = "procs", .Type = "linux_proc_stats_v2"});
  ASSERT_TRUE(in->Initialize(BackgroundCtx()).ok());
  // A poll that cannot list the directory fails and keeps the reading it would have replaced.
  std::filesystem::rename(tree_.path(), tree_.path() + ".away");
  info_->SetCPU({.CpuTotal = 1100, .CpuCount = 1});
  core::Result<EventPtr> e = in->Next(BackgroundCtx());
  ASSERT_FALSE(e.ok());
  // A real failure, to be told apart from kNoData, which only ends a cycle.
  EXPECT_FALSE(e.error().IsSentinel());
  std::filesystem::rename(tree_.path() + ".away", tree_.path());
  Write(tree_, {.pid = "100", .utime = 30});
  Write(tree_, {.pid = "101"});
  e = in->Next(BackgroundCtx());
  ASSERT_TRUE(e.ok()) << e.error().message();
  // 30 - 10 = 20 ticks of 100, counted from the reading of Initialize, which the failed poll left
  // in place.
  EXPECT_EQ(Metric(**e, "linux.process.cpu_user_percent"), 20);
  EXPECT_EQ((*e)->Annotations().Source, "procs");
  EXPECT_EQ((*e)->Annotations().Type, "linux_proc_stats_v2");

  // Closing ends the cycle it interrupts.
  info_->SetCPU({.CpuTotal = 1200, .CpuCount = 1});
  // 100 was the only event of that cycle, as 101 was new in it. The next call starts a cycle in
  // which both are due, so one event is still outstanding when Close is called.
  ASSERT_TRUE(in->Next(BackgroundCtx()).error().Is(core::ErrorKind::kNoData));
  ASSERT_TRUE(in->Next(BackgroundCtx()).ok());
  EXPECT_TRUE(in->Close().ok());
  EXPECT_TRUE(in->Next(BackgroundCtx()).error().Is(core::ErrorKind::kExhausted));
}

// Runs against the real kernel files, so it checks exact values only where the test itself
// determines them, and bounds or lengths elsewhere.
TEST(ProcStatsInputOfTheHost, AChildOfTheTestIsReported) {
  testing::TempDir dir;
  testing::Process sleeper({"/bin/sleep", "600"}, {}, dir.path());
  std::shared_ptr<const Info> info = *NewSystemInfo("/proc");
  EventFields base;
  // System threads are included: a test started by a pid-1 supervisor without a session of its own has
  // session 0 and no terminal, as have its idle children, and would be taken for one.
  std::shared_ptr<Input> in =
      *NewProcStatsInput(info, {}, 1s, "/proc", base, sysconf(_SC_CLK_TCK), true, "linux.process.");
  // The child is started before this first reading, so that a later poll has something to compare
  // it with.
  ASSERT_TRUE(in->Initialize(BackgroundCtx()).ok());
  const std::string child = std::to_string(sleeper.pid());
  const std::string self = std::to_string(getpid());
  std::map<std::string, EventPtr> events;
  // The host's CPU counter moves on within a few milliseconds.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  // Both processes must be in the same cycle, since each pass replaces the map. A cycle without
  // CPU progress comes back empty and is simply tried again until the deadline.
  while (!(events.count(child) && events.count(self)) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
    events = Cycle(*in);
  }
  ASSERT_TRUE(events.count(child) && events.count(self));
  const Event& e = *events[child];
  EXPECT_EQ(Field(e, "comm"), "sleep");
  EXPECT_EQ(Field(e, "cmdline"), "/bin/sleep 600 ");
  EXPECT_EQ(Field(e, "ppid"), self);
  // The bounding set depends on the host, so only its width of 16 digits is checked.
  EXPECT_EQ(Field(e, "task_status_taskmax__capbnd").size(), 16u);
  EXPECT_EQ(e.Annotations().Source, "/proc");
  EXPECT_GE(Metric(e, "linux.process.uptime_sec"), 0);
  EXPECT_GT(Metric(*events[self], "linux.process.vmrss"), 0);
  EXPECT_GE(Metric(*events[self], "linux.process.num_threads"), 1);
  EXPECT_GT(Metric(*events[self], "linux.process.fdsize"), 0);
  sleeper.Signal(SIGKILL);
}

}  // namespace
}  // namespace fernwick::pipeline::input::system::proc
