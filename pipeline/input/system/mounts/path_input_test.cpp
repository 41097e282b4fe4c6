/*
 * Runs the mount usage input on real temporary directories. One test compares its event with
 * statvfs readings taken around the poll and checks the names, annotations and fields; the other
 * polls a path that does not exist, then creates it and polls the same input again.
 */
#include "pipeline/input/system/mounts/path_input.h"

#include <gtest/gtest.h>
#include <sys/statvfs.h>

#include <filesystem>

#include "core/metrics/metrics.h"
#include "pipeline/event.h"
#include "testing/temp_dir.h"

namespace fernwick::pipeline::input::system::mounts {
namespace {

using namespace std::chrono_literals;

// The counter is shared by the whole process, so tests compare differences, not totals.
int64_t WarnCount() { return core::metrics::GetCounter("logger_warn_counter")->Get(); }

// Keeps the event's order, which must match that of Statvfs for the vectors to be compared.
std::vector<double> Values(const Event& e) {
  std::vector<double> out;
  for (const EventMetricValue& m : e.Metrics) out.push_back(m.Value);
  return out;
}

// total, free, avail, inodes, inodesFree of the file system holding `path`, through statvfs.
std::vector<double> Statvfs(const std::string& path) {
  struct statvfs fs;
  // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot be used in a
  // function that returns one.
  EXPECT_EQ(statvfs(path.c_str(), &fs), 0);
  // The block counts are in units of f_frsize, not f_bsize: 1000 blocks of 4096 give 4096000
  // bytes. The inode counts are plain numbers and are not scaled.
  const double block = static_cast<double>(fs.f_frsize);
  return {static_cast<double>(fs.f_blocks) * block, static_cast<double>(fs.f_bfree) * block,
          static_cast<double>(fs.f_bavail) * block, static_cast<double>(fs.f_files),
          static_cast<double>(fs.f_ffree)};
}

TEST(MountUsageTest, EventOfTheFileSystemHoldingThePath) {
  testing::TempDir dir;
  EventFields base;
  base.V.emplace("cluster", "c1");
  // Stands still unless moved, so the event's time can be compared with Now() after the polls.
  core::ManualClock clock;
  std::shared_ptr<Input> in =
      *NewPathInput({.Index = "metrics", .Host = "node-1"}, 30s, base, dir.path(), "docker.mount.", clock);
  base.V.emplace("later", "x");  // the input keeps its own copy
  EXPECT_EQ(in->Name(), "mount_usage");
  std::shared_ptr<const PipelineConfiguration> conf = *in->Initialize(BackgroundCtx());
  EXPECT_EQ(conf->Polling, 30s);
  EXPECT_EQ(conf->MaxPolling, 30s);
  EXPECT_EQ(conf->Streaming, StreamingType::periodic);
  // Source and Type were left empty in the call, so these two values come from the defaults.
  const EventAnnotations want{
      .Source = dir.path(), .Type = "mount_usage", .Index = "metrics", .Host = "node-1"};
  EXPECT_EQ(*conf->Annotations, want);

  // Other writers change the free counts, and may change them back between two equal readings of statvfs:
  // the input's reading must equal both at least once while the file system stands still.
  std::vector<double> before, after;
  EventPtr event;
  // before.empty() is tested first and holds on the first round, when `event` is still null and
  // must not be dereferenced.
  for (int attempt = 0; attempt < 100 && (before.empty() || before != after || Values(*event) != before);
       attempt++) {
    before = Statvfs(dir.path());
    core::Result<EventPtr> e = in->Next(BackgroundCtx());
    ASSERT_TRUE(e.ok());
    event = std::move(*e);
    after = Statvfs(dir.path());
  }
  // Separates a busy file system, where 100 attempts were not enough, from a wrong reading by the
  // input, which the next check reports.
  ASSERT_EQ(before, after) << "the file system never stood still between two readings";
  EXPECT_EQ(Values(*event), before);
  std::vector<std::string> names;
  for (const EventMetricValue& m : event->Metrics) names.push_back(m.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"docker.mount.total", "docker.mount.free", "docker.mount.avail",
                                             "docker.mount.inodes", "docker.mount.inodesFree"}));
  EXPECT_EQ(event->Time, clock.Now());
  EXPECT_EQ(event->Annotations(), want);
  // One field is "cluster" alone: "later" did not reach the input's copy.
  EXPECT_EQ(event->BaseFields()->V.size(), 1u);
  // The base fields travel with the origin, so the event's own fields stay empty.
  EXPECT_TRUE(event->Fields.V.empty());
}

TEST(MountUsageTest, APathThatIsGoneWarnsAtEveryPoll) {
  testing::TempDir dir;
  const std::string path = dir.Path("runtime");
  // Source and Type are given here and must survive; the empty prefix leaves the bare names, such
  // as "total".
  std::shared_ptr<Input> in =
      *NewPathInput({.Source = "runtime", .Type = "mounts"}, 1s, EventFields(), path, "");
  for (int i = 0; i < 2; i++) {
    // Read anew in each round, so the second poll has to warn by itself.
    const int64_t warnings = WarnCount();
    core::Result<EventPtr> e = in->Next(BackgroundCtx());
    ASSERT_FALSE(e.ok());
    EXPECT_TRUE(e.error().Is(core::ErrorKind::kNoData));
    EXPECT_EQ(WarnCount() - warnings, 1);
  }
  // The path is looked up at each poll, so the same input recovers without being built again.
  std::filesystem::create_directory(path);
  core::Result<EventPtr> e = in->Next(BackgroundCtx());
  ASSERT_TRUE(e.ok());
  EXPECT_EQ((*e)->Annotations().Source, "runtime");
  EXPECT_EQ((*e)->Annotations().Type, "mounts");
  EXPECT_EQ((*e)->Metrics.front().Name, "total");
}

}  // namespace
}  // namespace fernwick::pipeline::input::system::mounts
